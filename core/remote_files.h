// What the remote command handlers offer the rest of the recorder: the stale
// mark of the remote file list, and the close of the remote open file for
// whoever must take the card away from it (export, format, shutdown).
#pragma once

// Marks the remote file list stale (after a file was closed, renamed or removed).
void filelist_set_dirty();
// Times the list was marked (tests of the callers).
int filelist_dirty_count();

// Closes the file a controller opened (opcode 56), with its writer, and
// forgets it; nothing when none is open. Takes the remote file's lock and
// then the storage lock: never call it with the storage lock held.
void remote_file_close();
// The same when the file lies on that source (0 internal, 1 external, 2 SD card).
void remote_file_close_on(int source);
// Frees the remote file list and closes the remote file (shutdown).
void remote_files_release();
