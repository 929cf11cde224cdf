// What the tests read of the core folder's modules, and nothing the program
// calls: the folder's own sources define these, and only they and the tests
// include this header (the build refuses any other include).
#pragma once

#include <cstddef>
#include <cstdint>

// The log (log.cpp): copies of the status line (159 characters at most) and
// the last error text (78); the ring's write index, read index and unread bytes.
void status_line_get(char* out, size_t size);
uint32_t log_write_index();
uint32_t log_read_index();
uint32_t log_unread_bytes();

// The settings (param_store.cpp): the changed-group mask (bit g for group g).
uint32_t param_changed_groups();

// The remote file list (remote_files_shared.cpp): times it was marked stale.
int filelist_dirty_count();

// The SoC registers (soc.cpp): whether the register window is mapped.
bool soc_registers_mapped();
