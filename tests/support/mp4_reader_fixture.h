// Helpers of the MP4 reader tests (and of the file reader's MP4 tests): a
// reader over a file that collects what its callback is given, files made by
// ffmpeg and by the writer at any timescale, ffprobe's packets with their dts,
// and byte patches of a file's boxes.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/mp4_fixture.h"

// One sample as the reader's callback got it (time in 90 kHz ticks).
struct ReadSample {
  uint64_t offset;
  uint64_t time;
  uint32_t size;
  uint32_t flags;
  bool audio() const { return (flags & 2) != 0; }
  bool sync() const { return flags == 1; }
};

// What the callback collects (the callback has no context: one reader per thread).
inline std::vector<ReadSample>& collected_samples() {
  static thread_local std::vector<ReadSample> samples;
  return samples;
}

inline void collect_sample(uint64_t offset, uint64_t time, uint32_t size, uint32_t flags) {
  collected_samples().push_back({offset, time, size, flags});
}

// A reader over a file, collecting its samples.
struct ReaderFile {
  FILE* f = nullptr;
  muxer* m = nullptr;
  explicit ReaderFile(const std::string& path) {
    f = fopen(path.c_str(), "rb");
    m = mp4_new_reader();
    mp4_set_file(m, f);
    mp4_set_sample_callback(m, collect_sample);
    collected_samples().clear();
  }
  ~ReaderFile() {
    mp4_delete(m);
    if (f)
      fclose(f);
  }
  ReaderFile(const ReaderFile&) = delete;
  ReaderFile& operator=(const ReaderFile&) = delete;
  // What was delivered since the last take.
  std::vector<ReadSample> take() {
    std::vector<ReadSample> out;
    out.swap(collected_samples());
    return out;
  }
  std::vector<ReadSample> video() {
    std::vector<ReadSample> out;
    for (const ReadSample& s : take())
      if (!s.audio())
        out.push_back(s);
    return out;
  }
};

// Plays a file forward to its end; every sample in delivery order. The limit
// only ends a test that would loop.
inline std::vector<ReadSample> play_all(const std::string& path, int* steps = nullptr, int limit = 200000) {
  ReaderFile r(path);
  int n = 0;
  while (n < limit && mp4_play(r.m) == 0)
    n++;
  if (steps)
    *steps = n;
  return r.take();
}

inline std::vector<ReadSample> of_kind(const std::vector<ReadSample>& all, bool audio) {
  std::vector<ReadSample> out;
  for (const ReadSample& s : all)
    if (s.audio() == audio)
      out.push_back(s);
  return out;
}

// ---------------------------------------------------------------------------
// ffprobe

struct ProbeStream {
  std::string kind;  // "video", "audio"
  uint32_t timescale = 0;
};

struct ProbeDts {
  int stream = -1;
  int64_t dts = 0;
  uint32_t size = 0;
  uint64_t pos = 0;
  bool key = false;
};

inline std::vector<std::string> csv_fields(const std::string& line) {
  std::vector<std::string> out;
  std::stringstream in(line);
  std::string f;
  while (std::getline(in, f, ','))
    out.push_back(f);
  return out;
}

inline std::vector<ProbeStream> probe_streams(const std::string& path) {
  ToolResult r = run_tool({"ffprobe", "-v", "error", "-show_entries", "stream=index,codec_type,time_base", "-of",
                           "csv=p=0", path});
  std::vector<ProbeStream> out;
  std::istringstream in(r.out);
  std::string line;
  while (std::getline(in, line)) {
    std::vector<std::string> f = csv_fields(line);
    if (f.size() < 3)
      continue;
    unsigned num = 0, den = 0;
    if (sscanf(f[2].c_str(), "%u/%u", &num, &den) != 2 || num != 1)
      continue;
    out.push_back({f[1], den});
  }
  return out;
}

inline std::vector<ProbeDts> probe_dts(const std::string& path) {
  ToolResult r = run_tool({"ffprobe", "-v", "error", "-show_entries", "packet=stream_index,dts,size,pos,flags",
                           "-of", "csv=p=0", path});
  std::vector<ProbeDts> out;
  std::istringstream in(r.out);
  std::string line;
  while (std::getline(in, line)) {
    std::vector<std::string> f = csv_fields(line);
    if (f.size() < 5)
      continue;
    ProbeDts p;
    p.stream = std::stoi(f[0]);
    p.dts = std::stoll(f[1]);
    p.size = uint32_t(std::stoul(f[2]));
    p.pos = std::stoull(f[3]);
    p.key = f[4].find('K') != std::string::npos;
    out.push_back(p);
  }
  return out;
}

// The reader's samples of each stream equal ffprobe's packets: offset, size,
// dts relative to the first (in 90 kHz ticks, rounded down) and, for video,
// the key flag. With group_audio, consecutive audio samples that follow each
// other in the file are one packet (PCM, whose chunks ffmpeg reads whole).
inline void expect_samples_equal_ffprobe(const std::string& path, const std::vector<ReadSample>& got,
                                         bool group_audio = false) {
  std::vector<ProbeStream> streams = probe_streams(path);
  std::vector<ProbeDts> packets = probe_dts(path);
  ASSERT_FALSE(streams.empty()) << path;
  for (size_t s = 0; s < streams.size(); s++) {
    const bool audio = streams[s].kind == "audio";
    std::vector<ReadSample> mine = of_kind(got, audio);
    if (group_audio && audio) {
      std::vector<ReadSample> grouped;
      for (const ReadSample& x : mine) {
        if (!grouped.empty() && grouped.back().offset + grouped.back().size == x.offset)
          grouped.back().size += x.size;
        else
          grouped.push_back(x);
      }
      mine = grouped;
    }
    std::vector<ProbeDts> theirs;
    for (const ProbeDts& p : packets)
      if (p.stream == int(s))
        theirs.push_back(p);
    ASSERT_EQ(mine.size(), theirs.size()) << path << " stream " << s << " (" << streams[s].kind << ")";
    for (size_t i = 0; i < mine.size(); i++) {
      const uint64_t rel = uint64_t(theirs[i].dts - theirs[0].dts);
      const uint64_t expected = uint64_t((unsigned __int128)rel * 90000 / streams[s].timescale);
      ASSERT_EQ(mine[i].offset, theirs[i].pos) << path << " stream " << s << " sample " << i;
      ASSERT_EQ(mine[i].size, theirs[i].size) << path << " stream " << s << " sample " << i;
      ASSERT_EQ(mine[i].time - mine[0].time, expected) << path << " stream " << s << " sample " << i;
      if (!audio)
        ASSERT_EQ(mine[i].sync(), theirs[i].key) << path << " sample " << i;
    }
  }
}

// Both tracks in step: every sound sample comes before the first picture
// that starts after it and after every picture that starts before it.
inline void expect_in_step(const std::vector<ReadSample>& got) {
  uint64_t last_video = 0;
  bool any_video = false;
  for (size_t i = 0; i < got.size(); i++) {
    if (!got[i].audio()) {
      last_video = got[i].time;
      any_video = true;
      continue;
    }
    if (any_video)
      EXPECT_GT(got[i].time, last_video) << "sound sample " << i << " came after a later picture";
    // The next picture, when one follows, must not start before this sound sample.
    for (size_t k = i + 1; k < got.size(); k++)
      if (!got[k].audio()) {
        EXPECT_GE(got[k].time, got[i].time) << "sound sample " << i << " came late";
        break;
      }
  }
}

// ---------------------------------------------------------------------------
// Files

inline Bytes read_bytes(const std::string& path) { return host_file_bytes(path); }

inline void write_bytes(const std::string& path, const Bytes& b) {
  FILE* f = fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  if (!b.empty())
    ASSERT_EQ(fwrite(b.data(), 1, b.size(), f), b.size());
  fclose(f);
}

// An MP4 made by ffmpeg from test sources: video at `rate`, key frames every
// `gop` pictures, sound when asked; `extra` goes in front of the output name.
inline std::string make_ffmpeg_file(const Mp4TempDir& dir, const std::string& name, double seconds, int rate, int gop,
                                    bool sound, const std::vector<std::string>& extra) {
  std::string out = dir.file(name);
  std::vector<std::string> argv = {"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                                   "testsrc=size=320x240:rate=" + std::to_string(rate)};
  if (sound) {
    argv.insert(argv.end(), {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000"});
  }
  argv.insert(argv.end(), {"-t", std::to_string(seconds), "-c:v", "libx264", "-g", std::to_string(gop),
                           "-keyint_min", std::to_string(gop), "-sc_threshold", "0", "-pix_fmt", "yuv420p"});
  if (sound)
    argv.insert(argv.end(), {"-c:a", "aac", "-b:a", "64k"});
  argv.insert(argv.end(), extra.begin(), extra.end());
  argv.push_back(out);
  ToolResult r = run_tool(argv);
  EXPECT_EQ(r.status, 0) << r.err;
  return out;
}

// H.264 access units made by libx264 without B-frames, a key frame every gop pictures.
inline std::vector<Bytes> make_access_units(const Mp4TempDir& dir, const std::string& name, int frames, int gop) {
  std::string out = dir.file(name);
  ToolResult r = run_tool({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=320x240:rate=30",
                           "-frames:v", std::to_string(frames), "-c:v", "libx264", "-bf", "0", "-g",
                           std::to_string(gop), "-keyint_min", std::to_string(gop), "-sc_threshold", "0", "-pix_fmt",
                           "yuv420p", "-f", "h264", out});
  EXPECT_EQ(r.status, 0) << r.err;
  return split_access_units(read_bytes(out), true);
}

inline std::vector<Bytes> make_adts_frames(const Mp4TempDir& dir, const std::string& name, double seconds) {
  return split_adts(read_bytes(make_aac(dir, name, seconds)));
}

// A recording by the writer with each track at its own timescale: video
// samples of video_duration, sound samples of audio_duration (each in its
// track's ticks), fed in time order as the stream manager does.
struct TimescaledRecording {
  uint32_t video_timescale = 90000, video_duration = 3000;
  uint32_t audio_timescale = 90000, audio_duration = 1920;
};

inline int record_timescaled(const std::string& path, const std::vector<Bytes>& video, const std::vector<Bytes>& audio,
                             const TimescaledRecording& o) {
  FILE* f = fopen(path.c_str(), "w+b");
  if (!f)
    return -1;
  muxer* m = mp4_new_writer();
  mp4_set_file(m, f);
  mp4_video_track_create(m, mp4_fourcc("avc1"), o.video_timescale, o.video_duration, 0, 320, 240, 100, 40);
  if (!audio.empty())
    mp4_audio_track_create(m, mp4_fourcc("mp4a"), o.audio_timescale, o.audio_duration, 0, 48000, 2);
  size_t vi = 0, ai = 0;
  while (vi < video.size() || ai < audio.size()) {
    // Cross products: the tracks' clocks run at different rates.
    unsigned __int128 vt = (unsigned __int128)vi * o.video_duration * o.audio_timescale;
    unsigned __int128 at = (unsigned __int128)ai * o.audio_duration * o.video_timescale;
    if (vi < video.size() && (ai >= audio.size() || vt <= at)) {
      mp4_write_track(m, 1, video[vi].data(), uint32_t(video[vi].size()), o.video_duration);
      vi++;
    } else {
      mp4_write_track(m, 2, audio[ai].data(), uint32_t(audio[ai].size()), o.audio_duration);
      ai++;
    }
  }
  mp4_finish(m);
  int err = mp4_get_error(m);
  mp4_delete(m);
  fclose(f);
  return err;
}

// ---------------------------------------------------------------------------
// Patching boxes in a file's bytes

// Offset of the n-th (0-based) box of a type: its size field.
inline size_t find_box(const Bytes& b, const char* type, int n = 0) {
  for (size_t i = 4; i + 4 <= b.size(); i++)
    if (memcmp(&b[i], type, 4) == 0 && n-- == 0)
      return i - 4;
  return std::string::npos;
}

inline uint32_t get_u32(const Bytes& b, size_t at) {
  return uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 | uint32_t(b[at + 2]) << 8 | b[at + 3];
}

inline void put_u32(Bytes& b, size_t at, uint32_t v) {
  b[at] = uint8_t(v >> 24);
  b[at + 1] = uint8_t(v >> 16);
  b[at + 2] = uint8_t(v >> 8);
  b[at + 3] = uint8_t(v);
}
