// What the remote command handlers offer the recorder: the stale mark of the
// remote file list and the recording's user-data block.
#pragma once

#include <cstdint>
#include <vector>

// Marks the remote file list stale (after a file was closed, renamed or removed).
void filelist_set_dirty();
// Times the list was marked (tests of the callers).
int filelist_dirty_count();

// A copy of the recording metadata block when it is complete, enabled and
// not empty; empty otherwise.
std::vector<uint8_t> metadata_recording_block();
