// The writer's sample handling (prefixes, tables, chunks, interleave, window
// mode), the muxer object, byte I/O and the decoder configuration.
#include <map>

// The muxer's private record: the writer's tables are read from its box tree,
// and its own state (start values, overflow area, a linked pair, parameter
// sets) has no public reader.
#include "record/mux/mp4_internal.h"
#include "tests/support/mp4_fixture.h"

namespace {

// Walks from the trak with this id through mdia, minf and stbl to the wanted table. It returns
// nullptr when the path lookup finds nothing.
BoxTable* table_of(muxer* m, uint32_t id, uint32_t type) {
  Mp4Box* b = box_find_path(mp4_find_trak(m->moov, id), {T("mdia"), T("minf"), T("stbl"), type});
  return b ? box_as<BoxTable>(b) : nullptr;
}

// Views a table's entries as 32-bit words. stsc rows are read as triples, so row i starts at index
// 3 * i.
uint32_t* e32(BoxTable* t) { return static_cast<uint32_t*>(t->entries); }

// Samples per chunk of a track, chunk by chunk, from its stsc and chunk count.
std::vector<uint32_t> chunk_sizes(muxer* m, uint32_t id) {
  // Both tables must exist for this track, because their counts are read without a check.
  BoxTable* stsc = table_of(m, id, T("stsc"));
  BoxTable* stco = table_of(m, id, T("stco"));
  std::vector<uint32_t> out;
  // Chunks are numbered from 1. For each chunk, the last stsc row whose first chunk is at or below
  // c gives its sample count. For example, rows (1, 24) and (2, 23) give 24 for chunk 1 and 23 for
  // chunks 2, 3 and onward.
  for (uint32_t c = 1; c <= stco->count; c++) {
    uint32_t spc = 0;
    for (uint32_t i = 0; i < stsc->count; i++)
      if (e32(stsc)[3 * i] <= c)
        spc = e32(stsc)[3 * i + 1];
    out.push_back(spc);
  }
  return out;
}

// SPS (0x67) and PPS (0x68) units, then a two-byte IDR slice, each behind a 4-byte start code.
// Only the slice is stored: 4 length bytes + 2 = 6.
const Bytes idr = {0, 0, 0, 1, 0x67, 0x42, 0xC0, 0x0A, 0xDA, 0, 0, 0, 1, 0x68, 0xCE, 0x3C, 0, 0, 0, 1, 0x65, 0x88};
// One non-IDR slice of 3 bytes, stored as 4 + 3 = 7.
const Bytes pslice = {0, 0, 0, 1, 0x41, 0x9A, 0x22};

// A writer with no file and no window attached. Video is track 1 at 90 kHz with default duration
// vdur, and audio, when asked for, is track 2.
struct NoTarget {
  muxer* m = mp4_new_writer();
  explicit NoTarget(bool audio = true, uint32_t vdur = 3000) {
    mp4_video_track_create(m, T("avc1"), 90000, vdur, 0, 16, 16, 66, 10);
    if (audio)
      mp4_audio_track_create(m, T("mp4a"), 90000, 1920, 0, 48000, 2);
  }
  ~NoTarget() { mp4_delete(m); }
};

TEST(Mp4Writer, PrefixesAreDroppedByKind) {
  struct Case {
    const char* what;
    uint32_t track;
    Bytes in;
    uint32_t stored;  // bytes in the mdat, 0 = not written
  };
  // ADTS with protection absent (low bit of 0xF1 set) loses a 7-byte header, and with a CRC (0xF0)
  // a 9-byte header; both leave 3 bytes. A 3-byte start code becomes a 4-byte length, so 3 + 4 =
  // 7. A length prefix of 9 with only 2 bytes behind it stores nothing, and so do lone parameter
  // sets.
  const Case cases[] = {
      {"ADTS, protection absent", 2, {0xFF, 0xF1, 0x4C, 0x80, 0x01, 0x3F, 0xFC, 1, 2, 3}, 3},
      {"ADTS with CRC", 2, {0xFF, 0xF0, 0x4C, 0x80, 0x01, 0x3F, 0xFC, 0xAA, 0xBB, 1, 2, 3}, 3},
      {"raw AAC", 2, {0x21, 0x10, 5}, 3},
      {"IDR led by SPS and PPS", 1, idr, 6},
      {"only SPS and PPS", 1, {0, 0, 0, 1, 0x67, 0x42, 0xC0, 0x0A, 0xDA, 0, 0, 0, 1, 0x68, 0xCE, 0x3C}, 0},
      {"3-byte start code", 1, {0, 0, 1, 0x41, 0x9A, 0x22}, 7},
      {"length-prefixed", 1, {0, 0, 0, 2, 0x41, 0x9A}, 6},
      {"invalid NAL length", 1, {0, 0, 0, 9, 0x41, 0x9A}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    NoTarget w;
    // The mdat check below reads the size right after a single write, so the sample must already
    // be in the mdat when the call returns.
    mp4_set_interleave(w.m, 0);
    mp4_write_track(w.m, c.track, c.in.data(), uint32_t(c.in.size()), 3000);
    EXPECT_EQ(mp4_get_error(w.m), 0);
    ASSERT_NE(w.m->mdat, nullptr);
    // The mdat size counts its own 8-byte header, so 8 is taken off to get the sample bytes.
    EXPECT_EQ(w.m->mdat->size - 8, c.stored);
    BoxTable* stsz = table_of(w.m, c.track, T("stsz"));
    EXPECT_EQ(stsz->count, c.stored ? 1u : 0u);
    if (c.stored)
      EXPECT_EQ(e32(stsz)[0], c.stored);
  }
}

// The start-code rule applied byte by byte: every 00 00 00 01 (else 00 00 01)
// ends the unit before it; each non-empty unit goes out behind its length.
Bytes reference_length_prefixed(const Bytes& b) {
  // Gives the length of the start code at i, or 0 if there is none. The 4-byte form is tested
  // first, so 00 00 00 01 is never read as a zero followed by a 3-byte code.
  auto code_at = [&](size_t i) -> size_t {
    if (i + 4 <= b.size() && b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 0 && b[i + 3] == 1)
      return 4;
    if (i + 3 <= b.size() && b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1)
      return 3;
    return 0;
  };
  Bytes out;
  auto emit = [&](size_t from, size_t to) {
    // Back-to-back start codes leave an empty unit, which writes no zero-length entry.
    if (to <= from)
      return;
    uint32_t n = uint32_t(to - from);
    out.insert(out.end(), {uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)});
    out.insert(out.end(), b.begin() + long(from), b.begin() + long(to));
  };
  // A leading start code is skipped. Without one, the first unit starts at byte 0. Trace: 00 00 00
  // 01 41 00 00 01 65 gives units [41] and [65], written as 00 00 00 01 41 00 00 00 01 65.
  size_t start = code_at(0), i = start;
  while (i < b.size()) {
    if (size_t sc = code_at(i)) {
      emit(start, i);
      i += sc;
      start = i;
    } else {
      i++;
    }
  }
  emit(start, b.size());
  return out;
}

TEST(Mp4Writer, StartCodesBecomeLengthsByTheByteRule) {
  uint32_t seed = 12345;
  // A linear congruential generator with a fixed seed, so every run sees the same 300 samples. The
  // shift drops the weak low bits.
  auto next = [&seed] { return (seed = seed * 1103515245 + 12345) >> 16; };
  // Zeros and ones dominate, so 3- and 4-byte start codes, and longer zero runs in front of a 1,
  // turn up often.
  const uint8_t alphabet[] = {0, 0, 0, 0, 1, 1, 0x41, 0x65, 3, 0xFF};
  for (int round = 0; round < 300; round++) {
    // Every sample opens with a start code and a slice header byte.
    Bytes sample = {0, 0, 0, 1, 0x41};
    size_t n = next() % 120;
    for (size_t i = 0; i < n; i++)
      sample.push_back(alphabet[next() % sizeof alphabet]);
    FILE* f = tmpfile();
    muxer* m = mp4_new_writer();
    mp4_set_file(m, f);
    mp4_video_track_create(m, T("avc1"), 90000, 3000, 0, 16, 16, 66, 10);
    mp4_write_track(m, 1, sample.data(), uint32_t(sample.size()), 3000);
    // Captured before mp4_delete frees the muxer. The stored bytes are then read back from the
    // file.
    uint64_t payload = m->mdat->payload_offset, size = m->mdat->size - 8;
    mp4_delete(m);
    fflush(f);
    Bytes got(size);
    fseeko(f, off_t(payload), SEEK_SET);
    ASSERT_EQ(fread(got.data(), 1, got.size(), f), got.size());
    fclose(f);
    ASSERT_EQ(got, reference_length_prefixed(sample)) << "round " << round;
  }
}

TEST(Mp4Writer, SttsRunsSplitOnAChangedDelta) {
  NoTarget w(false, 3003);
  for (int i = 0; i < 10; i++) {
    const Bytes& s = i == 0 ? idr : pslice;
    // Sample 4 lasts 6006 and all others 3003, so the deltas form runs (4, 3003), (1, 6006), (5,
    // 3003). Only sample 1 is an IDR, so stss holds just 1.
    mp4_write_track(w.m, 1, s.data(), uint32_t(s.size()), i == 4 ? 6006 : 3003);
  }
  BoxTable* stts = table_of(w.m, 1, T("stts"));
  ASSERT_EQ(stts->count, 3u);
  EXPECT_EQ(std::vector<uint32_t>(e32(stts), e32(stts) + 6), (std::vector<uint32_t>{4, 3003, 1, 6006, 5, 3003}));
  BoxTable* stss = table_of(w.m, 1, T("stss"));
  ASSERT_EQ(stss->count, 1u);
  EXPECT_EQ(e32(stss)[0], 1u);
  // A video-only recording is one chunk.
  EXPECT_EQ(chunk_sizes(w.m, 1), std::vector<uint32_t>{10});
}

TEST(Mp4Writer, InterleaveWritesSoundInHalfSecondChunks) {
  NoTarget w(true, 3600);
  // 45000 ticks at a 90000 timescale is half a second.
  mp4_set_interleave(w.m, 45000);
  const Bytes aac = {0x21, 0x10, 5};
  size_t vi = 0, ai = 0;
  while (vi < 100) {
    // Video is written while its time vi * 3600 is not past the audio time ai * 1920, which keeps
    // the two tracks in time order.
    if (vi * 3600 <= ai * 1920) {
      const Bytes& s = vi == 0 ? idr : pslice;
      mp4_write_track(w.m, 1, s.data(), uint32_t(s.size()), 3600), vi++;
    } else {
      mp4_write_track(w.m, 2, aac.data(), 3, 1920), ai++;
    }
  }
  std::vector<uint32_t> audio = chunk_sizes(w.m, 2);
  ASSERT_GE(audio.size(), 6u);
  for (size_t i = 0; i < audio.size(); i++)
    EXPECT_EQ(audio[i], i % 2 ? 23u : 24u) << i;
  std::vector<uint32_t> video = chunk_sizes(w.m, 1);
  EXPECT_EQ(video.size(), audio.size() + 1);  // video runs between the sound flushes
  uint32_t total = 0;
  for (uint32_t n : video)
    total += n;
  EXPECT_EQ(total, 100u);
}

TEST(Mp4Writer, WindowModeWritesSampleBoxesAndNeverTouchesTheCallersBytes) {
  muxer* m = mp4_new_writer();
  mp4_video_track_create(m, T("avc1"), 90000, 3000, 0, 16, 16, 66, 10);
  Bytes window(4096);
  // The window replaces any file as the output, and the mdat is written straight into it.
  mp4_buf_put(m, window.data(), uint32_t(window.size()));
  const Bytes sample = idr;
  mp4_write_track(m, 1, sample.data(), uint32_t(sample.size()), 3000);
  EXPECT_EQ(sample, idr);
  // The parameter sets are dropped; the slice goes out behind its length.
  EXPECT_EQ(Bytes(window.begin(), window.begin() + 14), (Bytes{0, 0, 0, 14, 'm', 'd', 'a', 't', 0, 0, 0, 2, 0x65, 0x88}));
  const MuxerTrack* video = mp4_track(m, 1);
  // The sample's place in the window is recorded: offset 8 is just past the mdat header, and 6 is
  // the length field plus the slice.
  ASSERT_EQ(video->held_count, 1u);
  EXPECT_EQ(video->held[0].offset, 8u);
  EXPECT_EQ(video->held[0].size, 6u);
  // Detaching returns the number of bytes written into the window, here the whole 14-byte mdat.
  EXPECT_EQ(mp4_buf_detach(m), 14u);
  mp4_delete(m);
}

TEST(Mp4Writer, FrameAnalysis) {
  struct Case {
    Bytes in;
    uint32_t offset;
    int key;
  };
  const Case cases[] = {
      {idr, 16, 1},
      {pslice, 0, 0},
      {{0, 0, 0, 1, 0x65}, 0, 1},
      {{0, 0, 0, 1, 0x06, 5, 5, 0, 0, 1, 0x41, 1}, 7, 0},   // SEI then a slice behind a 3-byte code
      {{0, 0, 0, 1, 0x67, 1, 2, 3}, 8, 1},                  // no picture at all: everything is prefix
      {{0, 0, 0, 1}, 0, 0},                                 // too short to look at
      {{0, 0, 1, 0xB0, 1, 0, 0, 1, 0xB6, 0x10}, 5, 1},      // MPEG-4 visual object sequence then an I-VOP
      {{0, 0, 1, 0xB6, 0x50, 0}, 0, 0},                     // MPEG-4 P-VOP
  };
  for (const Case& c : cases) {
    EXPECT_EQ(mp4_picture_offset(c.in.data(), uint32_t(c.in.size())), c.offset);
    EXPECT_EQ(mp4_is_key_frame(c.in.data(), uint32_t(c.in.size())), c.key);
  }
}

TEST(Mp4Writer, QuickTimeFlavourUserDataAndAZeroTimescaleTrack) {
  // QuickTime flavour: 'qt  ' brand, 'wide' in front of the mdat, an 'alis' handler and data reference.
  FILE* f = tmpfile();
  // The QuickTime-flavour writer. Here the audio track is created first, so it becomes track 1.
  muxer* m = mp4_new_qt_writer();
  mp4_set_file(m, f);
  mp4_audio_track_create(m, T("mp4a"), 90000, 1920, 0, 48000, 2);
  mp4_video_track_create(m, T("avc1"), 0, 3000, 0, 16, 16, 66, 10);  // a timescale of 0 is left alone
  const Bytes user = {'h', 'e', 'l', 'l', 'o'};
  mp4_write_user_data(m, user.data(), uint32_t(user.size()));
  const Bytes aac = {0x21, 0x10, 5};
  mp4_write_track(m, 1, aac.data(), 3, 1920);
  mp4_write_track(m, 2, idr.data(), uint32_t(idr.size()), 3000);
  Mp4Box* minf = box_find_path(mp4_find_trak(m->moov, 1), {T("mdia"), T("minf")});
  ASSERT_NE(minf, nullptr);
  EXPECT_EQ(box_find_child(minf, T("smhd"))->box_flags, 1u);
  Mp4Box* alis = nullptr;
  // The minf holds more than one hdlr, and the loop keeps the last one found, which must be the
  // alis handler.
  for (Mp4Box* c = minf->first_child; c; c = c->next_sibling)
    if (c->type == T("hdlr"))
      alis = c;
  ASSERT_NE(alis, nullptr);
  EXPECT_EQ(box_as<BoxHdlr>(alis)->handler_type, T("alis"));
  EXPECT_NE(box_find_path(minf, {T("dinf"), T("dref"), T("alis")}), nullptr);
  mp4_finish(m);
  EXPECT_EQ(mp4_get_error(m), 0);
  auto* mdhd2 = box_as<BoxMdhd>(box_find_path(mp4_find_trak(m->moov, 2), {T("mdia"), T("mdhd")}));
  EXPECT_EQ(mdhd2->timescale, 0u);
  mp4_delete(m);
  fflush(f);
  rewind(f);
  // The ftyp (24 bytes), a skip carrying the 5 user bytes (8 + 5 = 13), wide (8), and the mdat
  // header (8).
  Bytes head(24 + 13 + 8 + 8);
  ASSERT_EQ(fread(head.data(), 1, head.size(), f), head.size());
  fclose(f);
  EXPECT_EQ(Bytes(head.begin() + 4, head.begin() + 12), (Bytes{'f', 't', 'y', 'p', 'q', 't', ' ', ' '}));
  EXPECT_EQ(Bytes(head.begin() + 24, head.begin() + 37),
            (Bytes{0, 0, 0, 13, 's', 'k', 'i', 'p', 'h', 'e', 'l', 'l', 'o'}));
  EXPECT_EQ(Bytes(head.begin() + 37, head.begin() + 53),
            (Bytes{0, 0, 0, 8, 'w', 'i', 'd', 'e', 0, 0, 0, 17, 'm', 'd', 'a', 't'}));  // 3 + 6 bytes of samples
}

TEST(Mp4Writer, SubpictureTrackGetsItsPaletteEntryWhenTheTreeIsBuilt) {
  for (bool early : {false, true}) {
    SCOPED_TRACE(early ? "trak built at creation" : "trak built on the first sample");
    NoTarget w(false);
    if (early)
      mp4_write_track(w.m, 1, idr.data(), uint32_t(idr.size()), 3000);
    // Created with a null palette argument. It gets id 2, since no audio track exists yet.
    uint32_t id = mp4_subpicture_track_create(w.m, T("mp4s"), "Subtitles", 90000, 9000, 0, 720, 576, nullptr);
    ASSERT_EQ(id, 2u);
    mp4_audio_track_create(w.m, T("mp4a"), 90000, 1920, 0, 48000, 2);  // moves the track table
    if (!early)
      mp4_write_track(w.m, 1, idr.data(), uint32_t(idr.size()), 3000);
    Mp4Box* trak = mp4_find_trak(w.m->moov, 2);
    ASSERT_NE(trak, nullptr);
    auto* hdlr = box_as<BoxHdlr>(box_find_path(trak, {T("mdia"), T("hdlr")}));
    EXPECT_EQ(hdlr->handler_type, T("subp"));
    EXPECT_STREQ(hdlr->name, "Subtitles");
    Mp4Box* esds = box_find_path(trak, {T("mdia"), T("minf"), T("stbl"), T("stsd"), T("mp4s"), T("esds")});
    ASSERT_NE(esds, nullptr);
    // The size of the esds comes from the whole built box, palette included.
    EXPECT_EQ(checkBoxSize(esds), 101u);
    EXPECT_EQ(box_as<BoxDescriptor>(esds)->es.dc.dsi.data[7], 0xF0);  // entry 1 of the default palette
  }
}

TEST(Mp4Muxer, ObjectTracksErrorsAndCompressorName) {
  muxer* m = mp4_new_writer();
  EXPECT_EQ(m->next_track_id, 1u);
  EXPECT_EQ(m->out.fd, -1);
  EXPECT_EQ(mp4_get_error(m), 0);
  EXPECT_EQ(mp4_video_track_create(m, T("avc1"), 90000, 3000, 0, 16, 16, 66, 10), 1u);
  EXPECT_EQ(mp4_audio_track_create(m, T("mp4a"), 90000, 1920, 0, 48000, 2), 2u);
  // A track that does not exist gives 0. For track 1, each call returns the running total of
  // default durations before adding one: 0, then 3000.
  EXPECT_EQ(mp4_next_timestamp(m, 3), 0u);
  EXPECT_EQ(mp4_next_timestamp(m, 1), 0u);
  EXPECT_EQ(mp4_next_timestamp(m, 1), 3000u);
  EXPECT_EQ(mp4_get_default_duration(m, 2), 1920u);

  // Linked muxers: the error of either, setters on the other, and a delete that clears the links.
  muxer* other = mp4_new_reader();
  m->linked = other;
  other->linked = m;
  // An error set on either muxer of a linked pair is reported by the other.
  mp4_set_error(other, MUXER_ERR_NO_MDAT);
  EXPECT_STREQ(mp4_error_text(m), "remux failed to find mdat");
  FILE* f = tmpfile();
  // On a linked pair, the file goes to the other muxer, and m's own file stays null.
  mp4_set_file(m, f);
  EXPECT_EQ(other->out.file, f);
  EXPECT_EQ(m->out.file, nullptr);
  mp4_delete(m);  // deletes both
  fclose(f);

  // The compressor name is process-wide state. Longer input is cut to 32 bytes.
  mp4_set_compressor_name("0123456789012345678901234567890123456789");
  uint8_t name[32];
  mp4_get_compressor_name(name);
  EXPECT_EQ(memcmp(name, "01234567890123456789012345678901", 32), 0);
  // Puts a name back, so later tests do not see the 40-character value.
  mp4_set_compressor_name("Kestrany 6339");
}

TEST(Mp4Io, TargetsWindowAndPrimitives) {
  // Nothing attached: counted only.
  muxer* m = mp4_new_writer();
  write_n(m, "0123456789", 10);
  EXPECT_EQ(muxer_pos(m), 10u);
  // A negative length is refused with MUXER_ERR_SEEK.
  write_n(m, nullptr, -1);
  EXPECT_EQ(mp4_get_error(m), MUXER_ERR_SEEK);
  mp4_delete(m);

  // A 100-byte window at 1000: writing 20 at 1090 overflows by 10.
  m = mp4_new_writer();
  muxer_seek(m, 1000);  // without an output only the position moves
  Bytes window(100, 0xEE);
  mp4_buf_put(m, window.data(), 100);
  muxer_seek(m, 1090);
  Bytes twenty(20, 0x55);
  // Ten bytes fit at 1090 to 1099. The other ten go to an overflow area that starts at the
  // window's end and is 1024 bytes long.
  write_n(m, twenty.data(), 20);
  EXPECT_EQ(mp4_get_error(m), MUXER_ERR_OVERFLOW);
  EXPECT_EQ(muxer_pos(m), 1110u);
  EXPECT_EQ(m->high_water, 1110u);
  EXPECT_EQ(m->overflow_start, 1100u);
  EXPECT_EQ(m->overflow_size, 1024u);
  EXPECT_EQ(window[89], 0);  // the seek forward wrote zeros
  EXPECT_EQ(window[90], 0x55);
  EXPECT_EQ(window[99], 0x55);
  muxer_seek(m, 1200);  // zeros into the overflow area
  EXPECT_EQ(muxer_pos(m), 1200u);
  // The bytes from 1110 up to 1200 were zero-filled, so index 10, position 1110, reads 0.
  EXPECT_EQ(m->overflow_buffer[9], 0x55);
  EXPECT_EQ(m->overflow_buffer[10], 0);
  // A write before the window copies nothing before it.
  muxer_seek(m, 990);  // outside of any buffer: refused, but the position moves
  Bytes five(5, 0x77);
  write_n(m, five.data(), 5);
  // Stays 0 from the zero-fill of the seek to 1090, which started at 1000.
  EXPECT_EQ(window[0], 0);
  (void)mp4_buf_detach(m);
  mp4_delete(m);

  // A reader's window ends the input.
  m = mp4_new_reader();
  Bytes in(100, 1);
  mp4_buf_put(m, in.data(), 100);
  muxer_seek(m, 96);
  uint8_t eight[8];
  // Reading 8 bytes from 96 would need 104 bytes. The read sets EOF and leaves the position at 96.
  read_n(m, eight, 8);
  EXPECT_TRUE(m->flags & MUXER_EOF);
  EXPECT_EQ(muxer_pos(m), 96u);
  (void)mp4_buf_detach(m);
  mp4_delete(m);

  // Descriptor lengths: the fewest bytes; a reader stops after four.
  FILE* f = tmpfile();
  m = mp4_new_writer();
  mp4_set_file(m, f);
  uint32_t v = 127;
  // Seven bits per byte with a continuation flag on top: 127 gives 7F, and 128 gives 81 00.
  rw_descriptor_length(m, &v);
  v = 128;
  rw_descriptor_length(m, &v);
  mp4_delete(m);
  fflush(f);
  rewind(f);
  uint8_t got[3] = {};
  ASSERT_EQ(fread(got, 1, 3, f), 3u);
  EXPECT_EQ(Bytes(got, got + 3), (Bytes{0x7F, 0x81, 0x00}));
  fclose(f);
  m = mp4_new_reader();
  Bytes endless(8, 0xFF);
  mp4_buf_put(m, endless.data(), 8);
  // Each 0xFF carries 7 one bits and asks for more. The reader stops at four bytes, giving 28 one
  // bits = 0x0FFFFFFF.
  rw_descriptor_length(m, &v);
  EXPECT_EQ(muxer_pos(m), 4u);
  EXPECT_EQ(v, 0x0FFFFFFFu);
  (void)mp4_buf_detach(m);
  mp4_delete(m);
}

TEST(Mp4DecoderConfig, AudioSpecificConfigAndEsdsRoundTrip) {
  struct Case {
    uint32_t rate, channels;
    uint8_t b0, b1;
  };
  // AudioSpecificConfig is 5 bits of object type (2, AAC LC), 4 bits of frequency index, then 4
  // bits of channels. 48000 is index 3, so 00010 0011 0010 gives 11 90. 16000 is index 8 with one
  // channel, giving 14 08. 44100 is index 4, giving 12 10.
  for (const Case& c : {Case{48000, 2, 0x11, 0x90}, Case{16000, 1, 0x14, 0x08}, Case{44100, 2, 0x12, 0x10}}) {
    BoxDescriptor esds{};
    mp4_fill_audio_esds(&esds, 0, c.rate, c.channels);
    EXPECT_EQ(esds.es.dc.dsi.data[0], c.b0);
    EXPECT_EQ(esds.es.dc.dsi.data[1], c.b1);
  }
  // Written and read back: the same records.
  Bytes window(256);
  muxer* w = mp4_new_writer();
  mp4_buf_put(w, window.data(), 256);
  Mp4Box* node = box_new(sizeof(BoxDescriptor), T("esds"), 8);
  mp4_fill_audio_esds(box_as<BoxDescriptor>(node), 0, 48000, 2);
  rwBox(w, node);
  // 39 counts the whole esds box as written.
  EXPECT_EQ(node->size, 39u);
  uint32_t n = mp4_buf_detach(w);
  mp4_delete(w);
  muxer* r = mp4_new_reader();
  mp4_buf_put(r, window.data(), n);
  // With a null box, rwBox reads one box from the reader's window and returns it.
  Mp4Box* back = rwBox(r, nullptr);
  ASSERT_NE(back, nullptr);
  const EsDescriptor& a = box_as<BoxDescriptor>(node)->es;
  const EsDescriptor& b = box_as<BoxDescriptor>(back)->es;
  EXPECT_EQ(b.es_id, a.es_id);
  EXPECT_EQ(b.length, 25u);
  EXPECT_TRUE(b.has_dc && b.has_sl && b.dc.has_dsi);
  EXPECT_EQ(b.dc.object_type, a.dc.object_type);
  EXPECT_EQ(b.dc.stream_type, a.dc.stream_type);
  EXPECT_EQ(b.dc.buffer_size_db, a.dc.buffer_size_db);
  EXPECT_EQ(b.dc.max_bitrate, a.dc.max_bitrate);
  EXPECT_EQ(b.dc.dsi.length, 2u);
  EXPECT_EQ(memcmp(b.dc.dsi.data, a.dc.dsi.data, 2), 0);
  EXPECT_EQ(b.sl.predefined, 2);
  box_free(node);
  box_free(back);
  (void)mp4_buf_detach(r);
  mp4_delete(r);
}

TEST(Mp4DecoderConfig, ParameterSetsTooLargeAreRefusedAndTheRestKept) {
  NoTarget w(false);
  Bytes frame = {0, 0, 0, 1, 0x67};
  // With the 0x67 header byte included, this SPS is 100 bytes, and the PPS below is 40.
  frame.insert(frame.end(), 99, 0x11);  // SPS of 100 bytes
  frame.insert(frame.end(), {0, 0, 0, 1, 0x68});
  frame.insert(frame.end(), 39, 0x22);  // PPS of 40 bytes
  frame.insert(frame.end(), {0, 0, 0, 1, 0x65, 0x88});
  for (int i = 0; i < 3; i++)
    mp4_write_track(w.m, 1, frame.data(), uint32_t(frame.size()), 3000);
  // The 100-byte SPS is kept, but the PPS is not stored. The flag shows one log over the three
  // frames.
  EXPECT_EQ(w.m->sps_length, 100u);
  EXPECT_EQ(w.m->pps_length, 0u);
  EXPECT_EQ(w.m->param_overflow_logged, 1);
  Mp4Box* avcc = box_find_path(mp4_find_trak(w.m->moov, 1),
                               {T("mdia"), T("minf"), T("stbl"), T("stsd"), T("avc1"), T("avcC")});
  ASSERT_NE(avcc, nullptr);
  EXPECT_EQ(box_as<BoxAvcc>(avcc)->sps_length, 100u);
  // The first byte after the SPS header, 0x11, is taken as the profile.
  EXPECT_EQ(box_as<BoxAvcc>(avcc)->profile, 0x11);
}

}  // namespace
