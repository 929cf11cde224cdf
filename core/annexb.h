// Annex B byte streams (H.264 and MPEG-4 visual): the one start-code scanner
// and the one key-frame test of the program, for the encoders, the container
// writers and playback. Where callers follow different rules (a leading
// access unit delimiter, how MPEG-4 headers are passed over) the rule is a
// parameter and each caller keeps its own.
#pragma once

#include <cstddef>
#include <cstdint>

// Length of the start code at `at`: 4 for 00 00 00 01 (when four bytes
// remain), 3 for 00 00 01, 0 for none.
uint32_t annexb_start_code_len(const uint8_t* b, uint32_t length, uint32_t at);
// The first 00 00 01 at or after `from`, or `length` when there is none.
// Runs at memory speed over picture data (128 bytes a step with AVX2, 64
// with SSE2, eight otherwise).
uint32_t annexb_find_001(const uint8_t* b, uint32_t length, uint32_t from);
// The first start code 00 00 01 followed by `code` at or after `from`
// (MPEG-4 headers: 0xB0 VOS, 0xB6 VOP), or `length`.
uint32_t annexb_find_start_code(const uint8_t* b, uint32_t length, uint32_t from, uint8_t code);
// The start of the next start code at or after `from` (a 4-byte code at its
// first zero, unless that zero is `from` itself), or `length`.
uint32_t annexb_next_start_code(const uint8_t* b, uint32_t length, uint32_t from);
// The NAL unit type of an H.264 unit that begins with 00 00 00 01, else -1.
int annexb_h264_first_nal_type(const uint8_t* b, size_t n);

enum class KeyFrameCodec { kH264, kMpeg4 };

struct KeyFrameRule {
  // H.264: pass over a leading access unit delimiter (00 00 00 01 09 xx).
  bool skip_delimiter;
  // H.264: the unit must begin with 00 00 00 01; without the check the
  // fifth byte is taken as the NAL header whatever precedes it.
  bool need_start_code;
  // MPEG-4: pass over each header by its own length and on to the next
  // start code; without it, the encoder's fixed layout (VOS 5 bytes,
  // VO 6 bytes, VOL 28 bytes) is passed over where it is present.
  bool walk_mpeg4_headers;
};

// A key frame: an IDR slice or a sequence parameter set first (H.264), an
// intra-coded VOP after the headers (MPEG-4).
bool annexb_is_key_frame(const uint8_t* b, size_t n, KeyFrameCodec codec, const KeyFrameRule& rule);
