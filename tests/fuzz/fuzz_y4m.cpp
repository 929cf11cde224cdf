// YUV4MPEG2 streams for the simulated camera's file source: header and one frame.
#include <cstddef>
#include <cstdint>

#include "platform/sim/picture.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Y4mHeader h;
  if (y4m_parse_header(data, size, h) != 0)
    return 0;
  const size_t frame_line = 6;  // "FRAME\n"
  if (size >= h.header_bytes + frame_line + h.frame_bytes) {
    SimPicture pic;
    y4m_frame_to_picture(h, data + h.header_bytes + frame_line, pic);
  }
  return 0;
}
