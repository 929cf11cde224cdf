// File operations of the storage layer used by the recorder and the storage
// tick: paths, tests, writing a control file, and open/close with the writer
// bookkeeping.
#pragma once

#include <cstdint>
#include <cstdio>

// 1 when the path exists.
int path_exists(const char* path);
// Size in bytes, -1 when stat fails.
int64_t get_file_size(const char* path);
// Writes the text to the file (the "/proc" and "/sys" control files): the
// write's result, or -1 (the system error printed under the path).
int write_string_to_file(const char* path, const char* text);

// Opens mount point + "/" + name of a source; a mode with "w" first adds a
// writer; takes the storage lock. Null on
// failure (the writer released again).
FILE* filesys_fopen(int source, const char* name, const char* mode);
// Closes a file (null ignored); the _w form also removes one writer.
void filesys_fclose(int source, FILE* f);
void filesys_fclose_w(int source, FILE* f);
