// The box codec: sizes and versions the writer chooses, the filler for a short
// box, nesting limits, the 64-bit mdat header, and a table of hostile boxes
// for the read side.
// The muxer's private record: the writer's box tree and nesting depth have no
// public reader.
#include "record/mux/mp4_internal.h"
#include "tests/support/mp4_fixture.h"

namespace {

// Tests the MP4 box codec on both sides: the write side is driven box by box through rwBox,
// updateBoxSize and checkBoxSize on a muxer writing to a temporary FILE, and its bytes are read
// back with file_bytes and decoded here big-endian. The read side gets hand-built byte strings
// (put32, box, full, u32s, cat) fed by read_all either as an in-memory window or through fmemopen.
// Each write test checks the sizes, versions and headers of the result. The muxer's depth field
// and the boxes' size are read directly from its internal record.
uint32_t be32(const Bytes& b, size_t at) {
  return (uint32_t(b[at]) << 24) | (uint32_t(b[at + 1]) << 16) | (uint32_t(b[at + 2]) << 8) | b[at + 3];
}

// Gives each test a writer muxer bound to a temporary file; the destructor deletes the muxer
// before closing the file it writes to.
struct Writer {
  FILE* f = tmpfile();
  muxer* m = mp4_new_writer();
  Writer() { mp4_set_file(m, f); }
  ~Writer() {
    mp4_delete(m);
    fclose(f);
  }
};

// A duration of 2^32 does not fit the 32-bit fields of version 0, so the writer switches to
// version 1. That widens the creation time, modification time and duration by 4 bytes each: 108 +
// 12 = 120.
TEST(Mp4Box, DirtyMvhdWithA33BitDurationIsWrittenAsVersion1) {
  Writer w;
  Mp4Box* node = box_new(sizeof(BoxMvhd), T("mvhd"), 108);
  box_as<BoxMvhd>(node)->duration = 0x100000000ull;
  rwBox(w.m, node);
  Bytes b = file_bytes(w.f);
  ASSERT_EQ(b.size(), 120u);
  EXPECT_EQ(be32(b, 0), 120u);
  EXPECT_EQ(b[8], 1);  // version
  EXPECT_EQ(be32(b, 32), 1u);  // duration high word (after 2 x 64-bit times and the timescale)
  // The writer stores the size it actually wrote back into the node.
  EXPECT_EQ(node->size, 120u);
  box_free(node);
}

TEST(Mp4Box, ContainerSizeIsTheSumOfItsChildrenAndShortBoxesGetAFiller) {
  {
    Writer w;
    // The declared 1000 is ignored for a dirty container: its written size is its 8-byte header
    // plus the 108-byte mvhd, 116.
    Mp4Box* moov = box_new(sizeof(Mp4Box), T("moov"), 1000);  // a wrong declared size
    box_append_child(box_new(sizeof(BoxMvhd), T("mvhd"), 108), moov);
    rwBox(w.m, moov);
    Bytes b = file_bytes(w.f);
    EXPECT_EQ(b.size(), 116u);
    EXPECT_EQ(be32(b, 0), 116u);
    box_free(moov);
  }
  for (bool qt : {false, true}) {
    FILE* f = tmpfile();
    muxer* m = qt ? mp4_new_qt_writer() : mp4_new_writer();
    mp4_set_file(m, f);
    Mp4Box* node = box_new(sizeof(BoxMvhd), T("mvhd"), 208);
    // With the dirty flag cleared the declared 208 stands, so the 108 bytes the mvhd writes leave
    // 100 to fill. A 100-byte filler box starts at offset 108, typed "wide" by the QuickTime
    // writer and "free" otherwise.
    node->flags &= uint8_t(~BOX_SIZE_DIRTY);
    rwBox(m, node);
    Bytes b = file_bytes(f);
    ASSERT_EQ(b.size(), 208u);
    EXPECT_EQ(be32(b, 0), 208u);
    EXPECT_EQ(be32(b, 108), 100u);
    EXPECT_EQ(be32(b, 112), qt ? T("wide") : T("free"));
    box_free(node);
    mp4_delete(m);
    fclose(f);
  }
}

TEST(Mp4Box, NestingDeeperThan20IsRefused) {
  Writer w;
  Mp4Box* root = box_new(sizeof(Mp4Box), T("moov"), 8);
  Mp4Box* at = root;
  // The root plus 20 nested children make 21 levels, one more than the writer accepts.
  for (int i = 1; i < 21; i++) {
    Mp4Box* c = box_new(sizeof(Mp4Box), T("trak"), 8);
    box_append_child(c, at);
    at = c;
  }
  rwBox(w.m, root);
  EXPECT_EQ(mp4_get_error(w.m), MUXER_ERR_RECURSION);
  // The depth counter must unwind to 0 even when the write is refused.
  EXPECT_EQ(w.m->depth, 0);
  box_free(root);
  EXPECT_EQ(rwBox(w.m, nullptr), nullptr);
  EXPECT_EQ(mp4_get_error(w.m), MUXER_ERR_NULL_BOX);
}

TEST(Mp4Box, FiveGibMdatAbsorbsTheFreeBoxInFrontWithoutReadingBack) {
  // A write-only stream: nothing may be read back.
  Mp4TempDir dir;
  // Opened "wb", so any attempt to read back from the stream would fail.
  FILE* f = fopen(dir.file("w.bin").c_str(), "wb");
  ASSERT_NE(f, nullptr);
  muxer* m = mp4_new_writer();
  mp4_set_file(m, f);
  // Lays down an 8-byte free box and an 8-byte mdat header, the 16 bytes the 64-bit mdat header
  // replaces.
  write_u32(m, 8), write_u32(m, T("free")), write_u32(m, 8), write_u32(m, T("mdat"));
  Mp4Box* mdat = box_new(sizeof(BoxPayload), T("mdat"), 5ull << 30);
  mdat->payload_offset = 16;
  mdat->flags |= BOX_FREE_BEFORE;
  updateBoxSize(m, mdat);
  EXPECT_EQ(mp4_get_error(m), 0);
  EXPECT_EQ(muxer_pos(m), 16u);
  mp4_delete(m);
  fclose(f);
  Bytes b = mp4_read_file(dir.file("w.bin"));
  // The size field 1 marks a 64-bit size; 0x1'40000008 is the declared 5 GiB (0x140000000) plus
  // the 8 bytes of the absorbed free box, and the position stays at 16.
  EXPECT_EQ(b, (Bytes{0, 0, 0, 1, 'm', 'd', 'a', 't', 0, 0, 0, 1, 0x40, 0, 0, 8}));
  box_free(mdat);
}

TEST(Mp4Box, CheckBoxSizePredictsEveryWrittenTree) {
  // A recording with both tracks and a second video track of another kind.
  Writer w;
  mp4_video_track_create(w.m, T("avc1"), 90000, 3000, 0, 640, 480, 100, 40);
  mp4_audio_track_create(w.m, T("mp4a"), 90000, 1920, 0, 44100, 1);
  mp4_audio_track_create(w.m, T("twos"), 90000, 1920, 0, 48000, 2);
  const Bytes v = {0, 0, 0, 1, 0x67, 1, 2, 3, 4, 0, 0, 0, 1, 0x68, 5, 0, 0, 0, 1, 0x65, 9, 9};
  const Bytes a = {1, 2, 3};
  for (int i = 0; i < 50; i++) {
    // One video sample in seven (i = 0, 7, 14, ...) lasts 6000 ticks, giving the time tables runs
    // of unequal durations.
    mp4_write_track(w.m, 1, v.data(), uint32_t(v.size()), i % 7 ? 3000 : 6000);
    mp4_write_track(w.m, 2, a.data(), 3, 1920);
    mp4_write_track(w.m, 3, a.data(), 3, 4);
  }
  mp4_finish(w.m);
  ASSERT_EQ(mp4_get_error(w.m), 0);
  std::vector<TopBox> boxes;
  Bytes b = file_bytes(w.f);
  uint64_t off = 0;
  // Walks the top-level boxes by their 32-bit sizes; the sizes must tile the file exactly, so a
  // size below 8 or a gap would fail.
  while (off + 8 <= b.size()) {
    uint32_t size = be32(b, off);
    if (std::string(reinterpret_cast<char*>(&b[off + 4]), 4) == "moov")
      EXPECT_EQ(size, checkBoxSize(w.m->moov));
    ASSERT_GE(size, 8u);
    off += size;
  }
  EXPECT_EQ(off, b.size());
}

// ---------------------------------------------------------------------------
// Hostile input for the read side

void put32(Bytes& b, uint32_t v) {
  for (int i = 3; i >= 0; i--)
    b.push_back(uint8_t(v >> (8 * i)));
}

// A box: size, type, then the payload.
Bytes box(const char* type, const Bytes& payload) {
  Bytes b;
  // The size counts the 8-byte header, so an empty payload gives a box of size 8.
  put32(b, uint32_t(payload.size() + 8));
  b.insert(b.end(), type, type + 4);
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}

// Prefixes a full box's combined version (top byte) and flags word.
Bytes full(uint32_t version_flags, const Bytes& rest) {
  Bytes b;
  put32(b, version_flags);
  b.insert(b.end(), rest.begin(), rest.end());
  return b;
}

Bytes u32s(std::initializer_list<uint32_t> v) {
  Bytes b;
  for (uint32_t x : v)
    put32(b, x);
  return b;
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes b;
  for (const Bytes& p : parts)
    b.insert(b.end(), p.begin(), p.end());
  return b;
}

// Reads every top-level box of the bytes through a window reader, or through
// a FILE as a recording on the card is read; the error code.
int read_all(const Bytes& in, std::vector<Mp4Box*>* keep = nullptr, bool from_file = false) {
  // Works on a copy because fmemopen and mp4_buf_put take a writable buffer while the input is
  // const.
  Bytes copy = in;
  muxer* m = mp4_new_reader();
  FILE* f = from_file ? fmemopen(copy.data(), copy.size(), "rb") : nullptr;
  if (f)
    mp4_set_file(m, f);
  else
    mp4_buf_put(m, copy.data(), uint32_t(copy.size()));
  // At most 100 boxes are read; a null box ends the loop, and the error code then tells an end of
  // input (0) from a refusal.
  for (int i = 0; i < 100; i++) {
    Mp4Box* b = rwBox(m, nullptr);
    if (!b)
      break;
    if (keep)
      keep->push_back(b);
    else
      box_free(b);
  }
  int err = mp4_get_error(m);
  (void)mp4_buf_detach(m);  // the window is the caller's; nothing queued
  mp4_delete(m);
  if (f)
    fclose(f);
  return err;
}

TEST(Mp4Box, HostileBoxesAreRefusedOrBoundedWithoutOverrun) {
  // A free box inside 21 moov boxes puts it 22 levels deep.
  Bytes nested = box("free", {});
  for (int i = 0; i < 21; i++)
    nested = box("moov", nested);
  Bytes long_name(300, 'A');
  // The box claims a 64-bit size of 12, smaller than its own 16-byte header.
  Bytes huge64 = {0, 0, 0, 1, 'f', 'r', 'e', 'e', 0, 0, 0, 0, 0, 0, 0, 12};  // 64-bit size below 16
  // A child whose 64-bit size carries its end past the top of the position range.
  Bytes wrapping = box("moov", Bytes{0, 0, 0, 1, 'f', 'r', 'e', 'e', 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xF0});
  struct Case {
    const char* what;
    Bytes in;
    int error;
    // Through a FILE, when it differs: a box running past its input is cut
    // where its parent or the input ends and read, where a window reader stops.
    int file_error = -1;
  };
  // An expected error of 0 means the reader accepts the input and keeps only what fits. Examples
  // are a name cut at its record's length or a descriptor length bounded by the box, where a
  // refusal is not needed.
  const Case cases[] = {
      {"size 5", {0, 0, 0, 5, 'f', 'r', 'e', 'e'}, MUXER_ERR_BAD_INPUT},
      {"size 0", {0, 0, 0, 0, 'm', 'd', 'a', 't'}, MUXER_ERR_BAD_INPUT},
      {"64-bit size below its header", huge64, MUXER_ERR_BAD_INPUT},
      {"box past the input", {0, 0, 0x10, 0, 'm', 'o', 'o', 'v', 0, 0, 0, 8}, 0},
      {"child larger than its parent", box("moov", cat({u32s({5000}), Bytes{'t', 'r', 'a', 'k'}, u32s({0, 0})})), 0,
       MUXER_ERR_BAD_INPUT},
      {"child whose end wraps the 64-bit position", wrapping, 0},
      {"nested 21 deep", nested, MUXER_ERR_RECURSION},
      {"stts count beyond the box", box("stts", full(0, u32s({0x40000000, 1, 2}))), MUXER_ERR_BAD_INPUT},
      {"stsz count beyond the box", box("stsz", full(0, u32s({0, 0xFFFFFFFF, 7}))), MUXER_ERR_BAD_INPUT},
      {"stsc count beyond the box", box("stsc", full(0, u32s({0x20000000}))), MUXER_ERR_BAD_INPUT},
      {"co64 count beyond the box", box("co64", full(0, u32s({0x10000000, 0, 1}))), MUXER_ERR_BAD_INPUT},
      {"stz2 16-bit count beyond the box", box("stz2", full(0, cat({Bytes{0, 0, 0, 16}, u32s({0x7FFFFFFF})}))),
       MUXER_ERR_BAD_INPUT},
      {"trun with empty entries and a huge count", box("trun", full(0, u32s({0xFFFFFFFF}))), MUXER_ERR_BAD_INPUT},
      {"trun sizes beyond the box", box("trun", full(0x200, u32s({1000, 1}))), MUXER_ERR_BAD_INPUT},
      {"elst count beyond the box", box("elst", full(0x01000000, u32s({0x08000000}))), MUXER_ERR_BAD_INPUT},
      {"sgpd count beyond the box", box("sgpd", full(0, cat({Bytes{'r', 'o', 'l', 'l'}, u32s({0x40000000})}))),
       MUXER_ERR_BAD_INPUT},
      {"sgpd description longer than the box", box("sgpd", full(0, cat({Bytes{'r', 'o', 'l', 'l'}, u32s({1, 99999})}))),
       0},
      {"chan descriptions beyond the box", box("chan", full(0, u32s({0, 0, 0x10000000}))), MUXER_ERR_BAD_INPUT},
      {"hdlr name without NUL, 300 bytes", box("hdlr", cat({full(0, u32s({0, T("vide"), 0, 0, 0})), long_name})), 0},
      {"url location without NUL", box("url ", cat({full(0, {}), long_name})), 0},
      {"avcC parameter set lengths beyond the box",
       box("avcC", Bytes{1, 0x64, 0, 0x28, 0xFF, 0xE1, 0xFF, 0xFF, 0x67, 1, 0xFF, 0xFF}), 0},
      {"esds with a 5-byte descriptor length", box("esds", full(0, Bytes{3, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F, 0, 1})), 0},
      {"esds DecSpecificInfo of 200 bytes",
       box("esds", full(0, cat({Bytes{3, 0x80, 0x80, 0x80, 0x7F, 0, 1, 0, 4, 0x81, 0x00, 0x40, 0x15, 0, 0, 0},
                                u32s({0, 0}), Bytes{5, 0x81, 0x48}, Bytes(200, 0x11)}))),
       0},
      {"esds truncated inside the descriptor", box("esds", full(0, Bytes{3, 25, 0})), 0},
      {"iods with an embedded ES past the box", box("iods", full(0, Bytes{0x10, 7, 0, 0x4F, 0xFF, 0xFF, 0x29, 0x15, 0xFF,
                                                                         3, 0x7F})),
       0},
      {"ftyp with 9 brands", box("ftyp", u32s({T("mp42"), 0, 1, 2, 3, 4, 5, 6, 7, 8, 9})), 0},
      {"stsd entry without a handler", box("stsd", cat({full(0, u32s({1})), box("avc1", Bytes(78, 0))})), 0},
      {"tfhd with every optional field cut off", box("tfhd", full(0x3B, u32s({1}))), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(read_all(c.in), c.error);
    // The FILE path expects file_error when one is given and the window reader's error otherwise.
    EXPECT_EQ(read_all(c.in, nullptr, true), c.file_error >= 0 ? c.file_error : c.error) << "through a FILE";
  }
}

TEST(Mp4Box, ReaderKeepsWhatFitsItsRecords) {
  std::vector<Mp4Box*> boxes;
  Bytes ftyp = box("ftyp", u32s({T("mp42"), 0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
  Bytes hdlr = box("hdlr", cat({full(0, u32s({0, T("soun"), 0, 0, 0})), Bytes(300, 'A')}));
  ASSERT_EQ(read_all(cat({ftyp, hdlr}), &boxes), 0);
  ASSERT_EQ(boxes.size(), 2u);
  auto* f = box_as<BoxFtyp>(boxes[0]);
  // Of the nine compatible brands only six are kept, so compatible_brands holds 1 to 6. Index 5
  // therefore holds 6.
  EXPECT_EQ(f->brand_count, 6u);
  EXPECT_EQ(f->compatible_brands[5], 6u);  // brands 1 to 9 followed major and minor
  auto* h = box_as<BoxHdlr>(boxes[1]);
  EXPECT_EQ(h->handler_type, T("soun"));
  // The 300-byte name without a NUL is kept as 255 characters, the longest its record holds.
  EXPECT_EQ(strlen(h->name), 255u);
  for (Mp4Box* b : boxes)
    box_free(b);
}

}  // namespace
