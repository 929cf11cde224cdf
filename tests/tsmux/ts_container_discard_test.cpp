// The TS writer on a recording's file, when a reader call's chunk is dropped
// (its entries were written over while it read them): what follows in the
// file is as if the chunk had never been made. The file still begins with
// PAT, PMT and a PCR before its first picture, every picture has its PCR,
// the tables keep their period and no PID's continuity breaks. Checked with
// the tests' own packet reader and with ffprobe.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "core/container_ops.h"
#include "core/stream.h"
#include "record/mux/container.h"
#include "record/mux/tsmux.h"
#include "tests/support/elementary.h"
#include "tests/support/host_file.h"
#include "tests/support/run_tool.h"
#include "tests/support/ts_check.h"

namespace {

namespace fs = std::filesystem;

constexpr uint32_t kStep = 3000;        // 30 pictures a second
constexpr uint32_t kTablePeriod = 9000;  // the multiplexer's PAT/PMT period (ticks)
constexpr uint32_t kAacStep = 1920;

class TsDiscard : public ::testing::Test {
protected:
  static fs::path dir_;
  static std::vector<std::vector<uint8_t>> video_;
  static std::vector<std::vector<uint8_t>> aac_;

  static void SetUpTestSuite() {
    if (!tool_available("ffmpeg") || !tool_available("ffprobe"))
      return;
    char tmpl[] = "/tmp/ts_discard.XXXXXX";
    if (!mkdtemp(tmpl))
      return;
    dir_ = tmpl;
    const auto run = [](std::vector<std::string> args) {
      args.insert(args.begin(), {"ffmpeg", "-nostdin", "-v", "error", "-y"});
      const ToolResult r = run_tool(args);
      if (r.status != 0)
        ADD_FAILURE() << "ffmpeg failed: " << r.err;
    };
    run({"-f", "lavfi", "-i", "testsrc2=size=160x120:rate=30", "-t", "1", "-c:v", "libx264", "-preset", "veryfast",
         "-bf", "0", "-g", "5", "-force_key_frames", "expr:eq(n,2)+not(mod(n,5))", "-forced-idr", "1",
         "-x264-params", "repeat-headers=1", "-pix_fmt", "yuv420p", "-f", "h264", (dir_ / "v.h264").string()});
    run({"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=1", "-ac", "1", "-c:a", "aac", "-b:a",
         "64k", "-f", "adts", (dir_ / "a.aac").string()});
    video_ = split_access_units(host_file_bytes((dir_ / "v.h264").string()), false);
    aac_ = split_adts(host_file_bytes((dir_ / "a.aac").string()));
  }
  static void TearDownTestSuite() {
    if (!dir_.empty() && !std::getenv("DVR_KEEP_BOARDS"))
      fs::remove_all(dir_);
  }
  void SetUp() override {
    if (dir_.empty())
      GTEST_SKIP() << "ffmpeg and ffprobe are needed";
    ASSERT_EQ(video_.size(), 30u);
    ASSERT_GE(aac_.size(), 20u);
  }
};

fs::path TsDiscard::dir_;
std::vector<std::vector<uint8_t>> TsDiscard::video_;
std::vector<std::vector<uint8_t>> TsDiscard::aac_;

struct DiscardCase {
  const char* name;
  std::vector<size_t> dropped;  // the calls whose chunk never reaches the file
  size_t pictures;              // those in the file
};

// Times as a reader gives them: the clock with each picture, the sound at
// that clock; after a dropped call, as a reader does, the pictures up to the
// next key frame are passed over (their sound goes with it).
std::vector<uint8_t> write_file(const std::vector<std::vector<uint8_t>>& video,
                                const std::vector<std::vector<uint8_t>>& aac, const std::vector<size_t>& dropped,
                                size_t* sound_written) {
  MuxStreamParams params;
  params.video = StreamMode_H264_ES;
  params.audio = kAudioAac;
  void* ctx = kTsContainer.open(params);
  EXPECT_NE(ctx, nullptr);
  if (!ctx)
    return {};
  FILE* file = std::tmpfile();
  EXPECT_NE(file, nullptr);
  MuxFileOutput out;
  out.sink = mux_sink_file(file, nullptr);
  EXPECT_EQ(kTsContainer.set_output(ctx, out), 0);
  const TsMuxSetup setup = ts_mux_setup(params);
  MuxSink none = mux_sink_memory(nullptr, 0);
  size_t a = 0;
  *sound_written = 0;
  bool wait_key = false;
  for (size_t k = 0; k < video.size(); ++k) {
    const uint32_t clock = 900 + uint32_t(k) * kStep;
    if (wait_key && !access_unit_is_key(video[k]))
      continue;
    wait_key = false;
    MuxSample picture{.kind = kMuxMedia, .track = setup.video_pid, .clock = clock, .pts = clock + 27000,
                      .key = access_unit_is_key(video[k]), .data = video[k].data(),
                      .len = uint32_t(video[k].size())};
    EXPECT_EQ(kTsContainer.write(ctx, picture, none), 0) << k;
    size_t sound = 0;
    for (; a < aac.size() && a * kAacStep <= k * kStep; ++a, ++sound) {
      MuxSample s{.kind = kMuxMedia, .track = setup.audio_pid, .clock = clock,
                  .pts = uint32_t(a * kAacStep) + 900 + 27000, .data = aac[a].data(),
                  .len = uint32_t(aac[a].size())};
      EXPECT_EQ(kTsContainer.write(ctx, s, none), 0) << k;
    }
    if (std::find(dropped.begin(), dropped.end(), k) != dropped.end()) {
      kTsContainer.discard(ctx);
      wait_key = true;
    } else {
      kTsContainer.flush(ctx, none);
      *sound_written += sound;
    }
  }
  EXPECT_EQ(kTsContainer.error(ctx), 0);
  kTsContainer.close(ctx);
  std::vector<uint8_t> bytes;
  if (file) {
    EXPECT_EQ(std::fflush(file), 0);
    bytes.resize(size_t(std::ftell(file)));
    std::rewind(file);
    EXPECT_EQ(std::fread(bytes.data(), 1, bytes.size(), file), bytes.size());
    std::fclose(file);
  }
  return bytes;
}

TEST_F(TsDiscard, WhatFollowsADroppedChunkCarriesItsTablesPcrAndContinuity) {
  // Key frames at 0, 2, 5 and every 5 pictures on; the tables go out with
  // the first picture and then every 9000 ticks (the pictures are 3000
  // apart: at 4, 8, ...).
  const DiscardCase cases[] = {
      {"nothing dropped", {}, 30},
      {"the file's first call, the next key frame within the tables' period", {0}, 28},
      {"the file's first call and a key frame after it", {0, 5}, 23},
      {"a call with a tables repeat", {4}, 29},
      {"a call with a tables repeat, a picture before a key frame", {8}, 28},
      {"a call between two repeats", {2}, 27},
      {"three calls in a row, a repeat and a key frame among them", {3, 4, 5}, 23},
      {"the last call", {29}, 29},
  };
  for (const DiscardCase& c : cases) {
    SCOPED_TRACE(c.name);
    size_t sound = 0;
    const std::vector<uint8_t> ts = write_file(video_, aac_, c.dropped, &sound);
    const TsReport r = ts_check(std::span(ts.data(), ts.size()));
    // Every PID continues where its last packet in the file left it.
    EXPECT_TRUE(r.errors.empty()) << r.errors.size() << " errors, first " << r.errors.front();
    ASSERT_EQ(r.pes.at(TS_PID_VIDEO).size(), c.pictures);
    EXPECT_EQ(r.pes.at(TS_PID_AUDIO).size(), sound);

    // The file begins with PAT, PMT and a PCR, before any PES.
    ASSERT_GE(r.events.size(), 4u);
    EXPECT_EQ(r.events[0].kind, TsEvent::kPat);
    EXPECT_EQ(r.events[1].kind, TsEvent::kPmt);
    EXPECT_EQ(r.events[2].kind, TsEvent::kPcr);
    // A PCR with every picture, and PAT and PMT together before the first
    // PCR that comes more than a period after their last repeat (tables are
    // at the time of the PCR that follows them, the clock of their chunk).
    bool pcr_since_picture = false, pmt_due = false, tables_waiting = false, have_tables = false;
    uint64_t tables_at = 0;
    for (const TsEvent& e : r.events) {
      if (e.kind == TsEvent::kPcr) {
        pcr_since_picture = true;
        if (tables_waiting)
          tables_at = e.value;
        else
          EXPECT_LE(e.value - tables_at, kTablePeriod) << "no tables before the PCR at packet " << e.packet;
        have_tables = have_tables || tables_waiting;
        tables_waiting = false;
      } else if (e.kind == TsEvent::kPat) {
        EXPECT_FALSE(pmt_due) << "a PAT at packet " << e.packet << " without a PMT after the last";
        pmt_due = tables_waiting = true;
      } else if (e.kind == TsEvent::kPmt) {
        EXPECT_TRUE(pmt_due) << "a PMT at packet " << e.packet << " without its PAT";
        pmt_due = false;
      } else if (e.kind == TsEvent::kPes && e.pid == TS_PID_VIDEO) {
        EXPECT_TRUE(pcr_since_picture) << "the picture at packet " << e.packet << " (pts " << e.value
                                       << ") has no PCR of its own";
        pcr_since_picture = false;
      }
    }
    EXPECT_TRUE(have_tables);

    // ffprobe: every picture and sound frame, read without a word; and, in
    // its debug output, no continuity broken and no packet corrupt.
    const fs::path path = dir_ / "discard.ts";
    {
      std::ofstream f(path, std::ios::binary);
      f.write(reinterpret_cast<const char*>(ts.data()), std::streamsize(ts.size()));
    }
    const ToolResult probe = run_tool({"ffprobe", "-v", "error", "-show_entries", "packet=codec_type", "-of",
                                       "csv=p=0", path.string()});
    ASSERT_EQ(probe.status, 0) << probe.err;
    EXPECT_EQ(probe.err, "");
    size_t pictures = 0, frames = 0;
    std::istringstream lines(probe.out);
    std::string line;
    while (std::getline(lines, line)) {
      pictures += line.rfind("video", 0) == 0;
      frames += line.rfind("audio", 0) == 0;
    }
    EXPECT_EQ(pictures, c.pictures);
    EXPECT_EQ(frames, sound);
    const ToolResult debug = run_tool({"ffprobe", "-v", "debug", "-show_entries", "packet=codec_type", "-of",
                                       "csv=p=0", path.string()});
    ASSERT_EQ(debug.status, 0);
    for (const char* said : {"Continuity check failed", "Packet corrupt"})
      EXPECT_EQ(debug.err.find(said), std::string::npos) << said;
  }
}

}  // namespace
