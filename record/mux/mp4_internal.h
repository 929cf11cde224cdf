// The `muxer` record: private to the MP4 code of this folder (and its
// tests); everyone else uses the functions of mp4.h.
#pragma once

#include <vector>

#include "record/mux/container.h"
#include "record/mux/mp4.h"

struct muxer {
  // Where the bytes go (and, for a reader, come from): the descriptor, the
  // FILE with its mirror, or the memory window (out.dest, out.cap) that sits
  // at window_base of the file.
  MuxSink out;
  int32_t owns_file;
  uint8_t flags;
  uint8_t error;
  uint8_t depth;
  uint64_t current_pos;
  uint64_t window_base;
  int32_t buffer_adjust;
  uint64_t overflow_start;
  uint8_t* overflow_buffer;
  uint32_t overflow_size;
  uint64_t high_water;
  uint32_t next_track_id;
  uint32_t fragment_sequence;
  MuxerTrack* track;
  uint32_t current_handler;
  uint32_t last_sample_count;
  MuxerTrackRunCallback track_run_callback;
  uint32_t current_track_id;
  Mp4Box* current_parent;
  uint16_t sps_length;
  uint8_t sps[MP4_MAX_PARAM];
  uint16_t pps_length;
  uint8_t pps[MP4_MAX_PARAM];
  uint32_t avc_profile;
  uint32_t avc_level;
  Mp4Box* moov;
  Mp4Box* mdat;
  muxer* linked;
  uint32_t video_samples_per_chunk;
  // Remux pairs (kept by this implementation): the key flag given for the
  // next sample written (SAMPLE_KEY_GIVEN | 1 for a key sample), the flags of
  // the trun sample handed to the track-run callback, the defragmenter's
  // samples whose mdat is still to come, and whether the pair is finished or
  // its source used up.
  uint8_t next_sample_key;
  uint8_t pair_done;
  uint8_t pair_finished;
  uint32_t trun_sample_flags;
  struct PendingSample* pending;
  uint32_t pending_count;
  uint32_t pending_capacity;
  uint32_t interleave_window;
  uint8_t* interleave_buffer;
  uint32_t interleave_capacity;
  uint64_t interleave_deadline;
  uint32_t max_moov_size;
  uint32_t max_minutes;
  uint32_t moov_interval;
  uint32_t moov_countdown;
  int32_t moov_overflow;
  MuxerSampleCallback sample_callback;
  uint64_t max_file_size;

  // Beyond the record above, kept by this implementation:
  uint64_t input_end;          // reader: bytes in the input (0 = not known yet)
  uint64_t read_end;           // reader: clamped end of the box whose content is being read (0 = none)
  uint64_t mdat_end;           // reader: end of the mdat met before the moov
  uint64_t sample_end;         // reader: delivered samples end at or before it (that mdat's end, else the input's)
  uint8_t window_paused;       // the overflow pause already happened for this sample
  uint8_t param_overflow_logged;  // a too-large parameter set has been reported
  uint8_t sl_depth;            // nesting of descriptors being read
  // Writer: the moov's size without its sample tables (0 = to be measured).
  uint64_t moov_fixed_size;
  // Writer: where the moov reserved at the start of the file begins (0 = no reserve).
  uint64_t moov_reserve_at;
  // Writer: the reserve in its block-aligned form of a recording (a switch
  // block, then two halves; 0 the plain form), the half that the switch
  // points to, and where ftyp and a user-data box written first end (0 none).
  uint8_t moov_halves;
  uint8_t moov_active;
  uint64_t user_data_end;
  uint64_t moov_reserve_cap;  // most bytes the whole reserve may take (0 no limit)
  uint64_t moov_live_size;    // bytes of the moov the switch points to now
  // Writer with a FILE output: the pictures the last moov that reached each
  // stream's medium names (main, mirror), and, once finished, the pictures
  // it was given that the moov on neither medium names (a write error cut
  // them off).
  uint32_t pictures_kept[2];
  uint32_t pictures_cut_off;
  // NAL units of the sample being written (offset, size), found by one scan.
  uint32_t nal_count;
  struct {
    uint32_t offset, size;
  } nals[64];
};
constexpr uint32_t MP4_MAX_NALS = 64;
constexpr uint8_t SAMPLE_KEY_GIVEN = 0x80;

// A defragmented sample whose mdat comes after its moof.
struct PendingSample {
  uint64_t offset;
  uint32_t track_id, size, duration, flags;
};

inline bool mp4_is_reader(const muxer* m) { return (m->flags & MUXER_READER) != 0; }

// ---------------------------------------------------------------------------
// The sample tables of a trak (mp4_trim.cpp)

struct TrakTables {
  Mp4Box* trak;
  BoxMdhd* mdhd;
  Mp4Box* stbl;
  BoxTable *stts, *stss, *stsc, *stsz, *stco, *co64, *sbgp;
};
// Finds them (none missing: all none); true when the trak has every table
// that places a sample (stts, stsc, stsz, and stco or co64).
bool trak_tables(Mp4Box* trak, TrakTables& t);

// What a cut of a trak's tables changed, to be put back.
struct TrakCut {
  TrakTables t;
  uint32_t stts_count, stts_at, stts_n;  // stts_at: the entry whose count was lowered from stts_n
  uint32_t stsz_count, stss_count, chunks;
  uint32_t stsc_count, stsc_at, stsc_entry[3];  // stsc_at: the entry written over
  uint32_t sbgp_first;
  uint64_t duration;
};
// Cuts the traks that run on past the others back to the samples that begin
// before the end of the shortest (but never more than max_cut_ms of the
// movie's time): the tracks then end together, to within one of their
// samples. Each cut is added to cuts; 0, or -1 (nothing cut) without memory.
int mp4_cut_to_common_end(Mp4Box* moov, uint32_t max_cut_ms, std::vector<TrakCut>& cuts);
// What a file cut while it was recorded plays: a sound track may run this
// far behind the pictures and still have them end with it; further behind
// (a stalled sound), the pictures are kept that far and the sound as far as
// it came.
constexpr uint32_t kMp4MostPicturesHeldMs = 1000;
// Puts the tables back as they were before the cuts.
void mp4_cut_restore(std::vector<TrakCut>& cuts);
// Where the last samples that fit `room` bytes before `end` begin: the first
// sample at or after end - room (end when none does).
uint64_t mp4_tail_start(Mp4Box* moov, uint64_t end, uint64_t room);
// The samples at or after `from` are taken to lie at `to` onwards, in the
// same order (a chunk that straddles `from` becomes two); stco only. 0, or
// -1 (the tables then half moved) without memory or with a co64.
int mp4_move_tail(Mp4Box* moov, uint64_t from, uint64_t to);
