// What the two playback decoders share (display folder only).
#pragma once

#include "platform/dmai/dmai.h"

struct CompressedBufDesc;
struct DisplayEnv;

// The video's frame rate from the reader's probe counts: 25 or 30.
int decode_video_rate();
// Takes the next descriptor from the filled FIFO; null (logged) when the get
// failed or the descriptor or its buffer is empty.
CompressedBufDesc* decode_take_input(DisplayEnv* env);
// Whether descriptors wait on the filled FIFO.
bool decode_input_pending(DisplayEnv* env);
// Gives a descriptor back to the free FIFO (null: nothing).
void decode_return_input(DisplayEnv* env, CompressedBufDesc* d);
// Clears the display bit of every buffer of the table but keep: after the
// output was made again, what the old one held never comes back.
void decode_release_display_bits(BufTab_Handle table, Buffer_Handle keep);
