// Placeholders until the file operations are complete: every operation
// answers as on an unmounted source.
#include "record/file_ops.h"

// Each definition is weak, so a strong definition of the same function elsewhere in the link takes
// its place; until then the answers are those of an unmounted source.
#define WEAK __attribute__((weak))

WEAK const char* filesys_result_name(int) { return "ERR_unexpected"; }
// With false here, every operation that checks a name refuses all names.
WEAK bool filesys_name_valid(const char*) { return false; }
// An empty path is the same answer the real functions give when the source is not mounted.
WEAK std::string filesys_getdir(int) { return {}; }
WEAK std::string filesys_get_file_on(int, const char*) { return {}; }
WEAK int file_exists_on(int, const char*) { return 0; }
WEAK int filesys_readfile(int, const char*, std::vector<uint8_t>&) { return -1; }
WEAK int filesys_writefile(int, const char*, const void*, size_t) { return -1; }
WEAK int filesys_unlink(int, const char*) { return -1; }
WEAK int filesys_save_config_params(int) { return -1; }
WEAK int filesys_load_config_params(int) { return -1; }
WEAK int filesys_save_log_to(int, int) { return -1; }
WEAK int filesys_save_log() { return -1; }
WEAK int filesys_save_dmesg() { return -1; }
WEAK int filesys_rename(int, const char*, const char*) { return -1; }
WEAK int filesys_delete(int, const char*, FilesysProgress) { return -1; }
WEAK int filesys_copy(int, const char*, int, FilesysProgress) { return -1; }
WEAK void filesys_multi_start(int, int64_t) {}
WEAK void filesys_multi_finish(int) {}
// -1 means that no multi-file operation is running.
WEAK int filesys_multi_source() { return -1; }
WEAK int filesys_format(int) { return -1; }
WEAK void filesys_set_copy_recovery(int, int) {}
