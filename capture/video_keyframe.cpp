/*
 * Tells from an encoded picture's first bytes whether it starts a key frame; each header that may
 * come first is skipped by a fixed length, in a fixed order, before the picture's own start code
 * is checked.
 */
#include "capture/video_keyframe.h"

#include <cstring>

namespace {

bool starts(const uint8_t* p, size_t len, const uint8_t* pat, size_t n) { return len >= n && std::memcmp(p, pat, n) == 0; }

}  // namespace

int videoEncoderKeyframeTest(const uint8_t* buf, size_t len, int video_mode) {
  if (video_mode == 2) {
    static const uint8_t aud[] = {0, 0, 0, 1, 0x09};
    static const uint8_t sc[] = {0, 0, 0, 1};
    if (starts(buf, len, aud, sizeof aud)) {
      if (len < 6)
        return 0;
      buf += 6;
      len -= 6;
    }
    if (!starts(buf, len, sc, sizeof sc) || len < 5)
      return 0;
    const int type = buf[4] & 0x1f;
    return type == 5 || type == 7 ? 1 : 0;
  }
  if (video_mode == 10 || video_mode == 16) {
    static const uint8_t vos[] = {0, 0, 1, 0xB0};
    static const uint8_t vo[] = {0, 0, 1, 0xB5};
    static const uint8_t vol[] = {0, 0, 1, 0, 0, 0, 1, 0x20};
    static const uint8_t vop[] = {0, 0, 1, 0xB6};
    if (starts(buf, len, vos, sizeof vos) && len >= 5) {
      buf += 5;
      len -= 5;
    }
    if (starts(buf, len, vo, sizeof vo) && len >= 6) {
      buf += 6;
      len -= 6;
    }
    if (starts(buf, len, vol, sizeof vol) && len >= 28) {
      buf += 28;
      len -= 28;
    }
    // Byte 4 after the VOP start code must be below 64, so its top two bits are clear; a buffer
    // too short to hold it yields 0.
    return starts(buf, len, vop, sizeof vop) && len >= 5 && buf[4] < 64 ? 1 : 0;
  }
  return 1;
}
