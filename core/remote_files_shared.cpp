/*
 * Keeps the file list's stale flag and its mark count as atomics, and forwards every close to a
 * hook that the command processor installs. The stale flag starts true, so the first read of the
 * list is fresh. A close asked for with no hook installed is only reported through hook_unset.
 */
#include "core/remote_files_shared.h"

#include <atomic>

#include "core/hooks.h"
#include "core/test_access.h"

namespace {

struct RemoteFilesMarks {
  std::atomic<bool> stale{true};
  std::atomic<int> marks{0};
  std::atomic<RemoteFileCloseHook> close{nullptr};
};

RemoteFilesMarks g_marks;

}  // namespace

void filelist_set_dirty() {
  g_marks.stale.store(true);
  g_marks.marks.fetch_add(1);
}

int filelist_dirty_count() { return g_marks.marks.load(); }

bool filelist_stale() { return g_marks.stale.load(); }

void filelist_mark_stale() { g_marks.stale.store(true); }

void remote_file_set_close_hook(RemoteFileCloseHook hook) { g_marks.close.store(hook); }

void remote_file_close() { remote_file_close_on(-1); }

void remote_file_close_on(int source) {
  if (RemoteFileCloseHook close = g_marks.close.load())
    close(source);
  else
    hook_unset("remote_file.close");
}
