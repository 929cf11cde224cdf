// Whether an encoded picture starts a key frame, by its first bytes.
#pragma once

#include <cstddef>
#include <cstdint>

// H.264 (video mode 2): after an optional access unit delimiter, a start code
// and an IDR slice or a sequence parameter set. MPEG-4 (modes 10 and 16):
// after optional sequence, object and layer headers, an I-VOP. Other modes: 1.
int videoEncoderKeyframeTest(const uint8_t* buf, size_t len, int video_mode);
