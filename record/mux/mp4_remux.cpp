// Remux, fragments and the moov reserved at the start of a recording. Nothing
// in the program uses these yet; until they are built they are placeholders
// that do nothing, so a writer always places its moov after the mdat.
#include "core/log.h"
#include "record/mux/mp4_internal.h"

// Placeholder until the remux pair exists.
muxer* mp4_new_writer_pair() { return nullptr; }

// Placeholder until the remux pair exists.
muxer* mp4_new_remuxer() { return nullptr; }

int mp4_remux(muxer* m) {
  if (!m || !m->linked || mp4_is_reader(m) == mp4_is_reader(m->linked)) {
    log_printf("%s: not a remuxable handle\n", "mp4_remux");
    return -1;
  }
  return 0;
}

// Placeholder until the moov reservation exists: remembers the request only.
void mp4_set_moov_max_duration(muxer* m, uint32_t max_minutes, uint32_t interval_seconds) {
  if (!m)
    return;
  m->max_minutes = max_minutes;
  m->moov_interval = max_minutes ? interval_seconds * 90000 : 0;
  log_printf("%s: max_minutes=%u interval_seconds=%u\n", "mp4_set_moov_max_duration", max_minutes, interval_seconds);
}

// Placeholder until the moov reservation exists: remembers the request only.
void mp4_set_moov_reserve(muxer* m, uint32_t bytes, uint32_t interval_ticks) {
  if (!m)
    return;
  m->max_moov_size = bytes;
  m->moov_interval = interval_ticks;
}

// Placeholder until the moov reservation exists: no reserve is made.
void mp4_moov_reserve_setup(muxer* m) {
  m->max_moov_size = 0;
  m->moov_interval = 0;
}

// Placeholder until the moov reservation exists: nothing to rewrite.
void mp4_moov_reserve_tick(muxer* m, uint32_t duration) {}

// Placeholder until the moov reservation exists: the moov goes after the mdat (0).
int mp4_moov_reserve_place(muxer* m) { return 0; }

// Placeholder until the remux pair exists: a linked muxer is finished on its own.
void mp4_finish_linked(muxer* m) {
  if (m && m->linked)
    log_printf("%s: remux pairs are not supported yet\n", __func__);
}
