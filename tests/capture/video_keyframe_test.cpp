/*
 * Checks videoEncoderKeyframeTest against a table of encoded-data prefixes, each with a mode and
 * the expected keyframe answer (1 or 0). Rows include data with a short header before the frame,
 * truncated input, a three-byte start code and an empty buffer.
 */
#include <gtest/gtest.h>

#include <vector>

#include "capture/video_keyframe.h"

TEST(VideoKeyframe, ByFirstBytes) {
  struct Case {
    std::vector<uint8_t> bytes;
    int mode, key;
  } cases[] = {
      {{0, 0, 0, 1, 0x67, 0x64}, 2, 1},
      {{0, 0, 0, 1, 0x65, 0x88}, 2, 1},
      {{0, 0, 0, 1, 0x41, 0x9a}, 2, 0},
      {{0, 0, 0, 1, 0x09, 0x10, 0, 0, 0, 1, 0x65}, 2, 1},
      {{0, 0, 0, 1, 0x09, 0x10, 0, 0, 0, 1, 0x41}, 2, 0},
      {{0, 0, 0, 1, 0x09}, 2, 0},  // cut short
      {{0, 0, 1, 0x65}, 2, 0},     // 3-byte start code
      {{}, 2, 0},
      {{0, 0, 1, 0xB6, 0x10}, 10, 1},
      {{0, 0, 1, 0xB6, 0x50}, 10, 0},
      {{0, 0, 1, 0xB0, 1, 0, 0, 1, 0xB5, 9, 9, 0, 0, 1, 0xB6, 0x00}, 16, 1},
      {{0x12}, 3, 1},
  };
  // Row index, printed with any failing expectation so the failing table row can be found.
  int i = 0;
  for (const Case& c : cases) {
    EXPECT_EQ(videoEncoderKeyframeTest(c.bytes.data(), c.bytes.size(), c.mode), c.key) << "case " << i;
    i++;
  }
}
