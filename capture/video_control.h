// What other threads ask of an encoder channel while it runs.
#pragma once

#include <cstdint>

// Channel 0 (A) or 1 (B) codes the first picture captured at or after time
// (the 90 kHz time stamps of the channel's stream entries) as an IDR, so a
// reader can begin a new file there. A later request replaces an earlier one
// not yet served. Nothing happens for a channel that does not run.
void video_request_key_frame(int channel, uint32_t time);
// Capture pictures channel A or B never coded: passed over because they were
// no later than the picture encoded before them, or lost to the capture's
// ring before its reader came to them.
uint64_t video_late_pictures(int channel);
// Fields channel A or B dropped because the other field of their frame did
// not come (an interlaced input captured field by field).
uint64_t video_unpaired_fields(int channel);
// Capture pictures channel A or B took and could not encode: its encoder
// call failed, or the picture was of another size than it encodes.
uint64_t video_failed_pictures(int channel);
uint64_t video_wrong_size_pictures(int channel);
// Whether channel A or B ended its last run because it could not make its
// stream (which it stopped): a reader that finds the stream stopped under it
// cannot go on.
bool video_channel_failed(int channel);
