#include "remote/remote_files.h"

#include <atomic>

namespace {
std::atomic<int> g_dirty{0};
}  // namespace

// Placeholder until the remote file list exists: the mark is only counted.
void filelist_set_dirty() { g_dirty.fetch_add(1); }
int filelist_dirty_count() { return g_dirty.load(); }
