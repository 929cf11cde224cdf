// Playback decoding on the display thread (Stream mode): the H.264 and JPEG
// decoders write into buffers carved from the playback output buffer, which
// are put on the output without a copy.
#pragma once

#include <cstdint>

#include "platform/dmai/dmai.h"

struct DisplayEnv;

// Size of the playback output buffer that the decoders' tables are carved from.
constexpr int32_t kPlaybackOutputBytes = 63424512;
// An H.264 output buffer: a 1920 x 1080 NV12 picture with the decoder's
// picture border (1984 x 1184 luma, half of it chroma).
constexpr int32_t kH264OutputBytes = 3523584;
// Where the planes of an H.264 output buffer start.
constexpr int32_t kH264LumaOffset = 8;
constexpr int32_t kH264ChromaOffset = 2349064;

// Buffer use bits of the output tables.
constexpr uint16_t kUseDecoder = 1;  // held by the H.264 decoder as a reference
constexpr uint16_t kUseDisplay = 2;  // queued on the display

// Decodes what the playback reader queues and shows it; returns when the
// display leaves Stream mode or quit is set.
void decodeMain();
// The two decoders; each runs until quit or until the display has left
// Stream mode while no reader plays. True when it stopped because its
// playback was over (the display seen out of Stream mode, or quit); false
// when decoding failed while its file was shown, which ends that playback.
bool decodeVideoThread();
bool decodeImageThread();
// Carves the playback output buffer into as many free buffers of size bytes
// as fit (a remainder stays out of use). Null when there is no output buffer
// or the size does not fit once.
BufTab_Handle bigbuf_buftab_create(int32_t size);
// A free output buffer; while none is free it collects shown buffers every
// 33 ms, as long as quit is clear and the display is in Stream mode. Null otherwise.
Buffer_Handle decoder_get_out_buffer(BufTab_Handle table, DisplayEnv* env);
