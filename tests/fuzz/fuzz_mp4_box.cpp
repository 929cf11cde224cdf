// Fuzzes the box reader: the input is read as top-level boxes through a memory
// window, once plainly and once as a remux source with a track table and a
// track-run callback (which reaches the trex, tfhd, trun and elst paths).
// Whatever comes in, reading must end without an overrun or a leak.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "record/mux/mp4.h"

namespace {

uint32_t run_callback(muxer*, uint32_t, uint64_t, uint32_t size, uint32_t) { return size; }

void read_boxes(const uint8_t* data, size_t size, bool remux) {
  std::vector<uint8_t> copy(data, data + size);
  muxer* m = mp4_new_reader();
  if (!m)
    return;
  if (remux) {
    m->flags |= MUXER_REMUX;
    m->track_run_callback = run_callback;
    mp4_video_track_create(m, mp4_fourcc("avc1"), 90000, 3000, 0, 0, 0, 0, 0);
    mp4_audio_track_create(m, mp4_fourcc("mp4a"), 90000, 1920, 0, 48000, 2);
  }
  mp4_buf_put(m, copy.data(), uint32_t(copy.size()));
  for (int i = 0; i < 64; i++) {
    Mp4Box* b = rwBox(m, nullptr);
    if (!b)
      break;
    if (b->type == mp4_fourcc("moov") && !m->moov) {
      m->moov = b;  // later trun boxes look up their trex in it
      continue;
    }
    // Sizes of what was read can always be predicted without trouble.
    (void)checkBoxSize(b);
    box_free(b);
  }
  m->window = nullptr;
  mp4_delete(m);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 20))
    return 0;
  read_boxes(data, size, false);
  read_boxes(data, size, true);
  return 0;
}
