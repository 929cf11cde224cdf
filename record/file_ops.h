// File operations of the storage layer: paths of a storage source, existence
// and size tests, open and close with the writer bookkeeping, whole-file read
// and write, rename, delete and copy with progress and cancel, multi-file
// operations, saving the settings and the logs, and formatting a device.
//
// Every operation names storage by its source (0 internal, 1 external, 2 SD
// card), takes the storage lock for its duration and holds a writer on the
// source exactly while it writes. A name is one plain path component of at
// most kFileNameMax bytes (filesys_name_valid); every operation that takes a
// name refuses any other with its "not mounted" result.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

// Results of a copy (and of the other recording-directory operations).
constexpr int ERR_FILE_WRITE = -1;   // destination cannot be opened or written, or no paths
constexpr int ERR_FILE_EXISTS = -2;  // destination exists and overwriting was not asked for
constexpr int ERR_NO_SPACE = -3;     // not enough room, or the device filled up while writing
constexpr int ERR_CANCELLED = -4;    // the progress callback answered -1, or the program quits
constexpr int ERR_FILE_READ = -5;    // the source cannot be read
// The name of a result as logged ("ERR_FILE_WRITE" ..., "ERR_unexpected").
const char* filesys_result_name(int result);

// The longest name the operations take, in bytes.
constexpr size_t kFileNameMax = 255;
// Whether name is one plain path component: non-empty, at most kFileNameMax
// bytes, no '/' or '\\', not "." or "..", no control characters.
bool filesys_name_valid(const char* name);

// 1 when the path exists.
int path_exists(const char* path);
// Size in bytes, -1 when stat fails.
int64_t get_file_size(const char* path);
// Writes the text to the file (the "/proc" and "/sys" control files): the
// write's result, or -1 (the system error printed under the path).
int write_string_to_file(const char* path, const char* text);

// Opens path as a regular file without following a link at its last
// component: for reading, or for writing (an existing regular file is
// truncated, a missing one made). The descriptor (pf_close it), or -1 with
// errno: ELOOP for a link, EISDIR for anything else that is not a regular file.
int open_regular_file(const char* path, bool write);

// Mount point + "/" + recording sub-directory of a source; "" when the source
// is not mounted.
std::string filesys_getdir(int source);
// Mount point + "/" + name; "" when not mounted or the name is not valid.
std::string filesys_get_file_on(int source, const char* name);
// 1 when mount point + "/" + name exists, else 0.
int file_exists_on(int source, const char* name);

// Opens mount point + "/" + name of a source; a mode with "w" first adds a
// writer; takes the storage lock. Null on failure (the writer released again).
FILE* filesys_fopen(int source, const char* name, const char* mode);
// Closes a file (null ignored); the _w form also removes one writer.
void filesys_fclose(int source, FILE* f);
void filesys_fclose_w(int source, FILE* f);

// The whole file mount point + "/" + name: 0 with its bytes in out, or -1
// (not mounted, cannot be opened, empty, or shorter than its size).
int filesys_readfile(int source, const char* name, std::vector<uint8_t>& out);
// Writes the bytes as mount point + "/" + name with a writer held: into a
// temporary file beside it that is renamed over the old one, so a failed
// write leaves the old file as it was. 0, or -1.
int filesys_writefile(int source, const char* name, const void* data, size_t length);
// Removes mount point + "/" + name (a writer held around it). 0 or -1.
int filesys_unlink(int source, const char* name);

// "config.txt" at the top of a source: the settings written or read. 0 or -1.
int filesys_save_config_params(int source);
int filesys_load_config_params(int source);
// kind 0 the log ring as "log.txt", kind 1 the kernel log as "dmesg.txt". 0 or -1.
int filesys_save_log_to(int source, int kind);
// The same on the first mounted source of external, internal, SD card; -1 when none.
int filesys_save_log();
int filesys_save_dmesg();

// A progress callback: per mille done; answers 0 to go on, -1 to cancel.
using FilesysProgress = int (*)(int permille);

// Recording-directory operations (names in the source's recording directory).
// rename: 0, -1 (not mounted, invalid name, failed) or -2 (new name exists);
// the same name answers 0 at once.
int filesys_rename(int source, const char* old_name, const char* new_name);
// delete: 0, -1 (not mounted, invalid name, failed) or ERR_CANCELLED.
int filesys_delete(int source, const char* name, FilesysProgress progress);
// copy between the internal and the external source (the destination is the
// other one): 0 or one of the ERR_ results above.
int filesys_copy(int source, const char* name, int overwrite, FilesysProgress progress);
// A multi-file copy or delete on a destination source: the total is bytes
// (copy) or files x 1000 (delete); one writer is held for the whole operation.
void filesys_multi_start(int dest, int64_t total);
void filesys_multi_finish(int source);
// The running multi-file destination, -1 when none (tests, the format guard).
int filesys_multi_source();

// Formats the device of a source's row ("/sbin/mkfs.vfat DEV") and mounts it
// read-only again. The command's status, 0 when the device node is missing,
// or -1 when it is refused: writers hold the row, a copy runs, or the SD card
// is exported to a USB host.
int filesys_format(int source);

// Tests: how long the copy waits for a vanished drive before giving up
// (300 s) and between its checks (1000 ms).
void filesys_set_copy_recovery(int total_ms, int step_ms);
