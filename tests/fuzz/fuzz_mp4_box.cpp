// Fuzzes the box reader: the input is read as top-level boxes through a memory
// window, once plainly and once as a remux source with a track table and a
// track-run callback (which reaches the trex, tfhd, trun and elst paths), and
// once more through a FILE, as a recording on the card is read. Whatever
// comes in, reading must end without an overrun or a leak.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <vector>

// The muxer's private record: a remux source (its flag, its track-run
// callback, the moov that later trun boxes look up) has no public constructor
// yet (mp4_new_remuxer is a placeholder); plain reads use only mp4.h.
#include "record/mux/mp4_internal.h"

namespace {

uint32_t run_callback(muxer*, uint32_t, uint64_t, uint32_t size, uint32_t) { return size; }

void read_boxes(const uint8_t* data, size_t size, bool remux, bool from_file) {
  std::vector<uint8_t> copy(data, data + size);
  FILE* f = nullptr;
  if (from_file && !(f = fmemopen(copy.data(), copy.size(), "rb")))
    return;
  muxer* m = mp4_new_reader();
  if (!m) {
    if (f)
      fclose(f);
    return;
  }
  if (remux) {
    m->flags |= MUXER_REMUX;
    m->track_run_callback = run_callback;
    mp4_video_track_create(m, mp4_fourcc("avc1"), 90000, 3000, 0, 0, 0, 0, 0);
    mp4_audio_track_create(m, mp4_fourcc("mp4a"), 90000, 1920, 0, 48000, 2);
  }
  if (f)
    mp4_set_file(m, f);
  else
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
  (void)mp4_buf_detach(m);
  mp4_delete(m);
  if (f)
    fclose(f);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 20))
    return 0;
  if (size == 0)
    return 0;  // fmemopen refuses an empty buffer
  read_boxes(data, size, false, false);
  read_boxes(data, size, true, false);
  read_boxes(data, size, false, true);
  return 0;
}
