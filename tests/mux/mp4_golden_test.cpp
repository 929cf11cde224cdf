// Golden bytes of a small recording checked by hand, and the byte-level
// behaviour of the box codec and the writer.
#include "core/log.h"
// The muxer's private record: the moov size is predicted from the writer's box
// tree, which no public function returns.
#include "record/mux/mp4_internal.h"
#include "tests/support/mp4_fixture.h"
#include "tests/support/log_text.h"

namespace {

Bytes from_hex(const std::string& hex) {
  Bytes out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(uint8_t(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// A 16x16 picture led by SPS and PPS, the last slice behind a 3-byte start code.
const Bytes tiny_video = {0, 0, 0, 1, 0x67, 0x42, 0xC0, 0x0A, 0xDA, 0, 0, 0, 1, 0x68, 0xCE, 0x3C,
                          0, 0, 0, 1, 0x65, 0x88, 0x84, 0x21, 0, 0, 1, 0x65, 0x11, 0x22};
// One AAC frame behind a 7-byte ADTS header.
const Bytes tiny_audio = {0xFF, 0xF1, 0x4C, 0x80, 0x01, 0x3F, 0xFC, 0xDE, 0x04};

const char* const golden_hex =
    // ftyp (32)
    "00000020667479706d703432000002006d70343269736f32617663316d703431"
    // free (8)
    "0000000866726565"
    // mdat (25)
    "000000196d646174000000046588842100000003651122de04"
    // moov (1226)
    "000004ca6d6f6f76"
    //   mvhd (108)
    "0000006c6d76686400000000000000000000000000015f9000000bb80001000001000000000000000000000000010000"
    "000000000000000000000000000100000000000000000000000000004000000000000000000000000000000000000000"
    "000000000000000000000003"
    //   trak (567)
    "000002377472616b"
    //     tkhd (92)
    "0000005c746b6864000000030000000000000000000000010000000000000bb800000000000000000000000000000000"
    "0001000000000000000000000000000000010000000000000000000000000000400000000010000000100000"
    //     edts (36)
    "0000002465647473"
    //       elst (28)
    "0000001c656c7374000000000000000100000bb80000000000010000"
    //     mdia (431)
    "000001af6d646961"
    //       mdhd (32)
    "000000206d64686400000000000000000000000000015f9000000bb855c40000"
    //       hdlr (38)
    "0000002668646c72000000000000000076696465000000000000000000000000566964656f00"
    //       minf (353)
    "000001616d696e66"
    //         vmhd (20)
    "00000014766d6864000000010000000000000000"
    //         dinf (36)
    "0000002464696e66"
    //           dref (28)
    "0000001c647265660000000000000001"
    //             url  (12)
    "0000000c75726c2000000001"
    //         stbl (289)
    "000001217374626c"
    //           stsd (165)
    "000000a5737473640000000000000001"
    //             avc1 (149)
    "000000956176633100000000000000010000000000000000000000000000000000100010004800000048000000000000"
    "00014b65737472616e792036333339000000000000000000000000000000000000000018ffff"
    //               avcC (27)
    "0000001b617663430142c00affe100056742c00ada01000368ce3c"
    //               pasp (16)
    "00000010706173700000000100000001"
    //               btrt (20)
    "00000014627472740000000000000e1000000e10"
    //           stts (24)
    "000000187374747300000000000000010000000100000bb8"
    //           stss (20)
    "0000001473747373000000000000000100000001"
    //           stsc (28)
    "0000001c737473630000000000000001000000010000000100000001"
    //           stsz (24)
    "000000187374737a0000000000000000000000010000000f"
    //           stco (20)
    "000000147374636f000000000000000100000030"
    //   trak (543)
    "0000021f7472616b"
    //     tkhd (92)
    "0000005c746b686400000003000000000000000000000002000000000000078000000000000000000000000101000000"
    "0001000000000000000000000000000000010000000000000000000000000000400000000000000000000000"
    //     edts (36)
    "0000002465647473"
    //       elst (28)
    "0000001c656c73740000000000000001000007800000000000010000"
    //     mdia (407)
    "000001976d646961"
    //       mdhd (32)
    "000000206d64686400000000000000000000000000015f900000078055c40000"
    //       hdlr (38)
    "0000002668646c720000000000000000736f756e000000000000000000000000417564696f00"
    //       minf (329)
    "000001496d696e66"
    //         smhd (16)
    "00000010736d68640000000000000000"
    //         dinf (36)
    "0000002464696e66"
    //           dref (28)
    "0000001c647265660000000000000001"
    //             url  (12)
    "0000000c75726c2000000001"
    //         stbl (269)
    "0000010d7374626c"
    //           stsd (111)
    "0000006f737473640000000000000001"
    //             mp4a (95)
    "0000005f6d703461000000000000000100000000000000000002001000000000bb800000"
    //               esds (39)
    "000000276573647300000000031900010004114015003a98000002ee000002ee05021190060102"
    //               btrt (20)
    "000000146274727400000000000002ee000002ee"
    //           stts (24)
    "000000187374747300000000000000010000000100000780"
    //           stsc (28)
    "0000001c737473630000000000000001000000010000000100000001"
    //           stsz (24)
    "000000187374737a00000000000000000000000100000002"
    //           stco (20)
    "000000147374636f00000000000000010000003f"
    //           sgpd (26)
    "0000001a7367706401000000726f6c6c0000000200000001ffff"
    //           sbgp (28)
    "0000001c7362677000000000726f6c6c000000010000000100000001"
    ;

TEST(Mp4Golden, SmallRecordingMatchesTheHandCheckedBytes) {
  FILE* f = tmpfile();
  ASSERT_NE(f, nullptr);
  muxer* m = mp4_new_writer();
  mp4_set_file(m, f);
  mp4_video_track_create(m, T("avc1"), 90000, 3000, 0, 16, 16, 66, 10);
  mp4_audio_track_create(m, T("mp4a"), 90000, 1920, 0, 48000, 2);
  mp4_write_track(m, 1, tiny_video.data(), uint32_t(tiny_video.size()), 3000);
  mp4_write_track(m, 2, tiny_audio.data(), uint32_t(tiny_audio.size()), 1920);
  // The size the finaliser reserves for the moov is the size it writes.
  uint64_t predicted = 0;
  mp4_finish(m);
  predicted = checkBoxSize(m->moov);
  EXPECT_EQ(mp4_get_error(m), 0);
  mp4_delete(m);
  Bytes got = file_bytes(f);
  fclose(f);
  Bytes golden = from_hex(golden_hex);
  ASSERT_EQ(got.size(), golden.size());
  for (size_t i = 0; i < got.size(); i++)
    ASSERT_EQ(got[i], golden[i]) << "first difference at byte " << i;
  EXPECT_EQ(predicted, 1226u);
  // The fixed sizes: every box of these types in the file has this size.
  const std::pair<const char*, uint32_t> fixed[] = {{"ftyp", 32}, {"hdlr", 38}, {"esds", 39}, {"sgpd", 26},
                                                    {"sbgp", 28}, {"mvhd", 108}, {"tkhd", 92}, {"mdhd", 32}};
  for (const auto& [type, size] : fixed) {
    int seen = 0;
    for (size_t i = 4; i + 4 <= got.size(); i++)
      if (memcmp(&got[i], type, 4) == 0) {
        uint32_t s = (uint32_t(got[i - 4]) << 24) | (got[i - 3] << 16) | (got[i - 2] << 8) | got[i - 1];
        EXPECT_EQ(s, size) << type;
        seen++;
      }
    EXPECT_GE(seen, 1) << type;
  }
}

TEST(Mp4Golden, ThroughADescriptorTheBytesAreTheSame) {
  FILE* f = tmpfile();
  ASSERT_NE(f, nullptr);
  muxer* m = mp4_new_writer();
  mp4_set_fd(m, fileno(f));
  mp4_video_track_create(m, T("avc1"), 90000, 3000, 0, 16, 16, 66, 10);
  mp4_audio_track_create(m, T("mp4a"), 90000, 1920, 0, 48000, 2);
  mp4_write_track(m, 1, tiny_video.data(), uint32_t(tiny_video.size()), 3000);
  mp4_write_track(m, 2, tiny_audio.data(), uint32_t(tiny_audio.size()), 1920);
  mp4_finish(m);
  EXPECT_EQ(mp4_get_error(m), 0);
  mp4_delete(m);
  EXPECT_TRUE(file_bytes(f) == from_hex(golden_hex));
  fclose(f);
}

// The same recording with the moov reserved in the recording's form (two
// halves of 32 768 bytes behind a switch block at the first 512-byte
// boundary), finished: a file this small gives back the reserve it did not
// need. The switch block stays, a 512-byte free box; the finished moov
// follows it, then an mdat with the samples behind the room the moov might
// have needed for one split chunk per track (64 zero bytes), and the file
// ends there. The bytes are those of the plain file rearranged, the chunk
// offsets moved.
TEST(Mp4Golden, TheReservedFormGivesBackTheReserveItDidNotNeed) {
  constexpr uint32_t kHalf = 32768;
  FILE* f = tmpfile();
  ASSERT_NE(f, nullptr);
  muxer* m = mp4_new_writer();
  mp4_set_file(m, f);
  mp4_set_moov_reserve(m, kHalf, 0);
  mp4_set_moov_reserve_halves(m, 1);
  mp4_video_track_create(m, T("avc1"), 90000, 3000, 0, 16, 16, 66, 10);
  mp4_audio_track_create(m, T("mp4a"), 90000, 1920, 0, 48000, 2);
  mp4_write_track(m, 1, tiny_video.data(), uint32_t(tiny_video.size()), 3000);
  mp4_write_track(m, 2, tiny_audio.data(), uint32_t(tiny_audio.size()), 1920);
  mp4_finish(m);
  EXPECT_EQ(mp4_get_error(m), 0);
  mp4_delete(m);
  const Bytes got = file_bytes(f);
  fclose(f);

  const Bytes plain = from_hex(golden_hex);
  const Bytes ftyp(plain.begin(), plain.begin() + 32), data(plain.begin() + 48, plain.begin() + 65);
  Bytes moov(plain.begin() + 65, plain.end());
  ASSERT_EQ(moov.size(), 1226u);
  // The chunk offsets (video at 48, sound at 63 in the plain file) move to
  // where the samples now are.
  const uint32_t data_at = 1024 + 1226 + 2 * 32 + 8;
  int patched = 0;
  for (size_t i = 0; i + 12 <= moov.size(); i++)
    if (memcmp(&moov[i], "stco\0\0\0\0\0\0\0\1", 12) == 0) {
      const uint32_t old = (uint32_t(moov[i + 12]) << 24) | (moov[i + 13] << 16) | (moov[i + 14] << 8) | moov[i + 15];
      const uint32_t now = old - 48 + data_at;
      for (int k = 0; k < 4; k++)
        moov[i + 12 + size_t(k)] = uint8_t(now >> (24 - 8 * k));
      patched++;
    }
  ASSERT_EQ(patched, 2);
  const auto box = [](uint32_t size, const char* type) {
    Bytes b(8);
    for (int k = 0; k < 4; k++) {
      b[size_t(k)] = uint8_t(size >> (24 - 8 * k));
      b[size_t(4 + k)] = uint8_t(type[k]);
    }
    return b;
  };
  Bytes want = ftyp;
  const auto put = [&](const Bytes& b, size_t at) {
    if (want.size() < at + b.size())
      want.resize(at + b.size(), 0);
    std::copy(b.begin(), b.end(), want.begin() + long(at));
  };
  put(box(480, "free"), 32);   // pad to the first block boundary
  put(box(512, "free"), 512);  // the switch, turned to the moov after it
  put(moov, 1024);
  put(box(data_at + 17 - (1024 + 1226), "mdat"), 1024 + 1226);
  put(data, data_at);
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); i++)
    ASSERT_EQ(got[i], want[i]) << "first difference at byte " << i;
}

TEST(Mp4Golden, DumpPrintsEveryBoxWrittenAndRead) {
  log_init();
  FILE* f = tmpfile();
  ASSERT_NE(f, nullptr);
  muxer* m = mp4_new_writer();
  mp4_set_file(m, f);
  mp4_set_dump(m, 1);
  mp4_video_track_create(m, T("avc1"), 90000, 3000, 0, 16, 16, 66, 10);
  mp4_audio_track_create(m, T("mp4a"), 90000, 1920, 0, 48000, 2);
  mp4_write_track(m, 1, tiny_video.data(), uint32_t(tiny_video.size()), 3000);
  mp4_write_track(m, 2, tiny_audio.data(), uint32_t(tiny_audio.size()), 1920);
  mp4_finish(m);
  mp4_delete(m);
  Bytes file = file_bytes(f);
  fclose(f);
  muxer* r = mp4_new_reader();
  mp4_set_dump(r, 1);
  mp4_buf_put(r, file.data(), uint32_t(file.size()));
  while (Mp4Box* b = rwBox(r, nullptr))
    box_free(b);
  (void)mp4_buf_detach(r);
  mp4_delete(r);
  const std::string text = log_drain_text();
  for (const char* want : {"moov  size: 1226", "    mvhd  size: 108", "timescale: 90000", "handler_type: 0x76696465 (vide)",
                           "sample[0] count: 1  delta: 3000", "total: 3000 avg: 3000", "object type: 2",
                           "frequency index: 3 (48000)", "sps: 67 42 c0 0a da", "data (offset: 48)"})
    EXPECT_NE(text.find(want), std::string::npos) << want;
}

}  // namespace
