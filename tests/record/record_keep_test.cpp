// An MP4 recording written as the record thread writes it (its stream with
// O_DIRECT on the simulated card, the moov reserve rewritten through the
// file's side channel) survives a power cut at any byte: the card's
// "cut-after" fault is swept over the first rewrites, inside each of their
// writes, and the file on the card plays exactly the pictures of the last
// rewrite whose switch reached the card.
#include <gtest/gtest.h>

#include <fcntl.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/fileio.h"
#include "platform/shell.h"
#include "platform/sim/card.h"
#include "record/mux/mp4.h"
#include "record/record_file.h"
#include "tests/support/mp4_fixture.h"
#include "tests/record/record_fixture.h"
#include "tests/support/host_file.h"
#include "tests/support/test_board.h"

namespace {

constexpr int64_t kNoCut = int64_t(1) << 50;
constexpr uint32_t kFrameTicks = 3000;
constexpr int kFramesPerRewrite = 30;  // a rewrite every second of pictures
constexpr const char* kPath = "/media/mmc/keep.mp4";

// One write through the side channel: the card's byte count before it, its
// size, and how many pictures the writer had taken by then.
struct SideWrite {
  uint64_t before;
  size_t n;
  uint64_t off;
  int frames;
};

// The record file's side channel, with every write noted.
struct Spy {
  MuxSideChannel inner;
  std::vector<SideWrite>* writes;
  const int* frames;
};

uint64_t card_bytes_so_far() { return uint64_t(kNoCut - sim_card_cut_left()); }

int spy_sync(void* c) {
  auto* s = static_cast<Spy*>(c);
  return s->inner.sync(s->inner.ctx);
}

int spy_put(void* c, const void* bytes, size_t n, uint64_t off) {
  auto* s = static_cast<Spy*>(c);
  if (s->writes)
    s->writes->push_back({card_bytes_so_far(), n, off, *s->frames});
  return s->inner.put(s->inner.ctx, bytes, n, off);
}

class RecordKeepTest : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(board_.ok());
    ASSERT_EQ(shell_run("mount -o ro,usefree /dev/mmcblk0p1 /media/mmc 2>&1", nullptr), 0);
    ASSERT_EQ(shell_run("mount -o remount,rw,usefree /dev/mmcblk0p1 /media/mmc 2>&1", nullptr), 0);
  }

  // Records the test clip twice over into kPath with the power cut after
  // `cut` bytes (kNoCut: none); the side channel's writes go into `writes`.
  void record(int64_t cut, std::vector<SideWrite>* writes) {
    const H264Clip& clip = test_clip();
    sim_card_cut_after(cut);
    uint8_t* buffer = record_buffer_alloc();
    RecordFile rf;
    ASSERT_EQ(record_file_open(&rf, kPath, buffer), 0);
    ASSERT_EQ(record_file_set_direct(&rf, true), 0);
    muxer* m = mp4_new_writer();
    mp4_video_track_create(m, mp4_fourcc("avc1"), 90000, kFrameTicks, 0, 320, 240, 100, 40);
    mp4_set_file(m, rf.file);
    int frames = 0;
    Spy spy{record_file_side_channel(&rf), writes, &frames};
    ASSERT_NE(spy.inner.put, nullptr);
    MuxSideChannel side;
    side.sync = spy_sync;
    side.put = spy_put;
    side.ctx = &spy;
    mp4_set_side_channel(m, 0, side);
    mp4_set_moov_reserve(m, 65536, kFramesPerRewrite * kFrameTicks);
    mp4_set_moov_reserve_halves(m, 1);
    for (int pass = 0; pass < 2; pass++)
      for (const auto& f : clip.frames) {
        frames++;
        mp4_write_track(m, 1, f.data(), uint32_t(f.size()), kFrameTicks);
      }
    // The writer hears of the cut only from a sync, which fails.
    if (cut == kNoCut)
      EXPECT_EQ(mp4_get_error(m), MUXER_OK);
    fflush(rf.file);
    record_file_set_direct(&rf, false);
    mp4_finish(m);
    if (cut == kNoCut)
      EXPECT_EQ(mp4_get_error(m), MUXER_OK);
    mp4_delete(m);
    record_file_close(&rf, true);
    record_buffer_free(buffer);
    sim_card_cut_after(-1);
  }

  std::string host_path() const { return sim_card_host_dir() + "/keep.mp4"; }

  TestBoard board_;
};

TEST_F(RecordKeepTest, APowerCutAnywhereInTheFirstRewritesLeavesTheLastOneThatWasSwitchedTo) {
  std::vector<SideWrite> writes;
  record(kNoCut, &writes);
  const DecodedFile recorded = decode_file(host_path(), false);
  const std::vector<std::string>& whole = recorded.video;
  ASSERT_EQ(whole.size(), 2 * test_clip().frames.size());
  EXPECT_EQ(recorded.errors, "");
  // Each rewrite: the mdat's size, the moov into a half, the switch (a block at the reserve's start).
  ASSERT_GE(writes.size(), 9u);
  const uint64_t switch_at = writes[2].off;
  std::vector<const SideWrite*> switches;
  for (const SideWrite& w : writes)
    if (w.off == switch_at) {
      EXPECT_EQ(w.n, 512u);
      switches.push_back(&w);
    }
  ASSERT_GE(switches.size(), 3u);
  // The first with the first picture, then one every interval.
  for (size_t k = 0; k + 1 < switches.size(); k++)
    EXPECT_EQ(switches[k]->frames, k == 0 ? 1 : int(k) * kFramesPerRewrite) << "rewrite " << k;

  // The cuts: before, inside and right after each write of the first three
  // rewrites, and halfway between two rewrites (in the pictures' writes).
  std::vector<uint64_t> cuts;
  for (size_t i = 0; i < 9; i++) {
    const SideWrite& w = writes[i];
    cuts.insert(cuts.end(), {w.before, w.before + w.n - 1, w.before + w.n});
    if (w.n > 1024)
      cuts.push_back(w.before + w.n / 2);
    if (i % 3 == 2 && i + 1 < writes.size())
      cuts.push_back((w.before + writes[i + 1].before) / 2);
  }
  std::sort(cuts.begin(), cuts.end());
  cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
  std::printf("%zu cuts from %llu to %llu bytes\n", cuts.size(), (unsigned long long)cuts.front(),
              (unsigned long long)cuts.back());
  for (uint64_t cut : cuts) {
    SCOPED_TRACE("cut after " + std::to_string(cut) + " bytes");
    // The pictures of the last switch that reached the card whole.
    int expected = 0;
    for (const SideWrite* s : switches)
      if (s->before + s->n <= cut)
        expected = s->frames;
    record(int64_t(cut), nullptr);
    const DecodedFile cut_file = decode_file(host_path(), false);
    const std::vector<std::string>& got = cut_file.video;
    // Before the first switch the reserve holds the moov of no picture.
    if (expected > 0)
      EXPECT_EQ(cut_file.errors, "");
    ASSERT_EQ(got.size(), size_t(expected));
    EXPECT_TRUE(std::equal(got.begin(), got.end(), whole.begin()));
    const std::vector<TopBox> boxes = top_level_boxes(host_path());
    ASSERT_FALSE(boxes.empty());
    EXPECT_EQ(boxes.front().type, "ftyp");
  }
}

// The side channel beside a stream with O_DIRECT: `sync` puts the tail held
// back for a whole block on the card at once, and bytes `put` where that
// tail lies are not brought back to their old value when the block goes out.
TEST_F(RecordKeepTest, TheSideChannelWritesBesideTheHeldBackTail) {
  uint8_t* buffer = record_buffer_alloc();
  RecordFile rf;
  ASSERT_EQ(record_file_open(&rf, kPath, buffer), 0);
  ASSERT_EQ(record_file_set_direct(&rf, true), 0);
  const MuxSideChannel side = record_file_side_channel(&rf);
  ASSERT_NE(side.put, nullptr);
  const std::string head(700, 'a');  // one block and 188 bytes held back
  ASSERT_EQ(fwrite(head.data(), 1, head.size(), rf.file), head.size());
  ASSERT_EQ(fflush(rf.file), 0);
  EXPECT_EQ(host_file_text(host_path()).size(), 512u) << "the tail is held back";
  ASSERT_EQ(side.sync(side.ctx), 0);
  EXPECT_EQ(host_file_text(host_path()), head) << "synced: the tail is on the card";
  // Four bytes into the first block, four into the held-back tail.
  ASSERT_EQ(side.put(side.ctx, "XXXX", 4, 100), 0);
  ASSERT_EQ(side.put(side.ctx, "YYYY", 4, 600), 0);
  const std::string more(400, 'b');
  ASSERT_EQ(fwrite(more.data(), 1, more.size(), rf.file), more.size());
  ASSERT_EQ(record_file_close(&rf, true), 0);
  record_buffer_free(buffer);
  std::string want = head + more;
  want.replace(100, 4, "XXXX");
  want.replace(600, 4, "YYYY");
  EXPECT_EQ(host_file_text(host_path()), want);
}

}  // namespace
