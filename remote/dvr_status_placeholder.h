// The video-locked bit of the recorder's status word.
#pragma once

// Placeholder until the remote-control status word exists: remembers the bit.
void set_video_status(int locked);
// The bit last set (tests of the callers).
int dvr_status_video_locked();
