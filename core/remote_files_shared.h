// The remote file list's stale mark and the close of a controller's open
// file, as the rest of the recorder sees them: whoever closed, renamed or
// removed a file marks the list stale; whoever takes the card away from the
// open file closes it first (export, format, shutdown). The command
// processor (remote/) owns the list and the file; the storage layer (record/),
// two floors below it, marks and closes, so the mark and the close are shared
// here. The command processor registers the close (remote_register);
// a close asked for before that is reported by hook_unset (core/hooks.h).
#pragma once

// Marks the remote file list stale (after a file was closed, renamed or removed).
void filelist_set_dirty();
// For the command processor: whether the list must be read afresh, and the
// mark set without counting (a new source, the list freed).
bool filelist_stale();
void filelist_mark_stale();

// Closes the file a controller opened (opcode 56), with its writer, and
// forgets it; nothing when none is open. Takes the remote file's lock and
// then the storage lock: never call it with the storage lock held.
void remote_file_close();
// The same when the file lies on that source (0 internal, 1 external, 2 SD card).
void remote_file_close_on(int source);
// The command processor's close: -1 for any source.
using RemoteFileCloseHook = void (*)(int source);
void remote_file_set_close_hook(RemoteFileCloseHook hook);
