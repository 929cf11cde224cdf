// Shared helpers of the MP4 tests: a temporary folder, test media made by
// ffmpeg, access-unit and ADTS splitting done independently of the writer,
// a recorder that feeds a writer as the stream manager does, and ffprobe
// packet lists.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <sstream>
#include <string>
#include <tuple>
#include <unistd.h>
#include <vector>

#include "record/mux/mp4.h"
#include "tests/support/elementary.h"
#include "tests/support/host_file.h"
#include "tests/support/run_tool.h"

using Bytes = std::vector<uint8_t>;

struct Mp4TempDir {
  std::string path;
  Mp4TempDir() {
    char tmpl[] = "/tmp/mp4test.XXXXXX";
    char* p = mkdtemp(tmpl);
    path = p ? p : "/tmp";
  }
  ~Mp4TempDir() {
    if (path.rfind("/tmp/mp4test.", 0) == 0)
      nftw(
          path.c_str(), [](const char* f, const struct stat*, int, struct FTW*) { return ::remove(f); }, 16,
          FTW_DEPTH | FTW_PHYS);
  }
  std::string file(const std::string& name) const { return path + "/" + name; }
};

inline Bytes mp4_read_file(const std::string& path) { return host_file_bytes(path); }

inline bool mp4_write_file(const std::string& path, const Bytes& b) {
  FILE* f = fopen(path.c_str(), "wb");
  if (!f)
    return false;
  const bool ok = fwrite(b.data(), 1, b.size(), f) == b.size();
  return fclose(f) == 0 && ok;
}

// A box type as the tests' tables write it: T("moov").
constexpr uint32_t T(const char (&s)[5]) { return mp4_fourcc(s); }

// The whole content of a FILE written by a test.
inline Bytes file_bytes(FILE* f) {
  fflush(f);
  Bytes out;
  fseeko(f, 0, SEEK_END);
  out.resize(size_t(ftello(f)));
  fseeko(f, 0, SEEK_SET);
  if (!out.empty() && fread(out.data(), 1, out.size(), f) != out.size())
    out.clear();
  return out;
}

inline uint64_t mp4_file_size(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? uint64_t(st.st_size) : 0;
}

// H.264 Annex B made by libx264 without B-frames.
inline std::string make_h264(const Mp4TempDir& dir, const std::string& name, int frames, int slices,
                             const std::string& size = "320x240") {
  std::string out = dir.file(name);
  std::string params = "slices=" + std::to_string(slices);
  ToolResult r = run_tool({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                           "testsrc=size=" + size + ":rate=30", "-frames:v", std::to_string(frames), "-c:v",
                           "libx264", "-bf", "0", "-g", "10", "-pix_fmt", "yuv420p", "-x264-params", params, "-f",
                           "h264", out});
  EXPECT_EQ(r.status, 0) << r.err;
  return out;
}

// AAC in ADTS from ffmpeg's native encoder.
inline std::string make_aac(const Mp4TempDir& dir, const std::string& name, double seconds, int rate = 48000,
                            int channels = 2) {
  std::string out = dir.file(name);
  ToolResult r = run_tool({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                           "sine=frequency=440:sample_rate=" + std::to_string(rate), "-t", std::to_string(seconds),
                           "-ac", std::to_string(channels), "-c:a", "aac", "-b:a", "128k", "-f", "adts", out});
  EXPECT_EQ(r.status, 0) << r.err;
  return out;
}

// Start code length at i (4 for 00 00 00 01, 3 for 00 00 01), 0 for none.
inline size_t test_start_code(const Bytes& b, size_t i) {
  if (i + 4 <= b.size() && b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 0 && b[i + 3] == 1)
    return 4;
  if (i + 3 <= b.size() && b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1)
    return 3;
  return 0;
}

struct TestNal {
  size_t start;  // offset of its start code
  size_t code;   // start code length
  size_t end;    // end of its bytes
  uint8_t type;
};

inline std::vector<TestNal> split_nals(const Bytes& b) {
  std::vector<TestNal> nals;
  for (size_t i = 0; i < b.size();) {
    size_t sc = test_start_code(b, i);
    if (!sc) {
      i++;
      continue;
    }
    if (!nals.empty())
      nals.back().end = i;
    nals.push_back({i, sc, b.size(), uint8_t(i + sc < b.size() ? b[i + sc] & 0x1F : 0)});
    i += sc;
  }
  return nals;
}

// What the writer stores for an access unit: the prefix before the first slice
// is dropped and every 3-byte start code grows by one byte.
inline size_t stored_video_size(const Bytes& au) {
  std::vector<TestNal> nals = split_nals(au);
  size_t prefix = 0;
  for (const TestNal& n : nals)
    if (n.type == 1 || n.type == 5) {
      prefix = n.start;
      break;
    }
  size_t three = 0;
  for (const TestNal& n : nals)
    if (n.start >= prefix && n.code == 3)
      three++;
  return au.size() - prefix + three;
}

struct RecordOptions {
  uint32_t video_duration = 3000;  // 30 frames per second at 90 kHz
  uint32_t audio_duration = 1920;  // 1024 samples at 48 kHz
  uint32_t sample_rate = 48000;
  uint32_t channels = 2;
  uint32_t interleave = 45000;
  uint64_t max_file_size = 0;
  uint32_t width = 320, height = 240;
  uint32_t audio_start = 0;  // the sound's first sample this long after the first picture
  // The sound reaches the writer this long after the pictures of its time
  // (as the stream manager hands it over, behind its capture and encoder).
  uint32_t audio_lag = 0;
  // Called after each picture written, with the pictures written so far.
  std::function<void(size_t)> after_picture;
};

// Feeds a writer as the stream manager does: samples in time order, video as
// track 1 and sound as track 2. Returns the muxer (not finished).
inline muxer* record_into(muxer* m, const std::vector<Bytes>& video, const std::vector<Bytes>& audio,
                          const RecordOptions& o = {}) {
  uint32_t v = mp4_video_track_create(m, mp4_fourcc("avc1"), 90000, o.video_duration, 0, o.width, o.height, 100, 40);
  EXPECT_EQ(v, 1u);
  if (!audio.empty()) {
    uint32_t a = mp4_audio_track_create(m, mp4_fourcc("mp4a"), 90000, o.audio_duration, 0, o.sample_rate, o.channels);
    EXPECT_EQ(a, 2u);
    if (o.audio_start)
      mp4_set_track_start(m, a, o.audio_start);
  }
  mp4_set_interleave(m, o.interleave);
  if (o.max_file_size)
    mp4_set_max_file_size(m, o.max_file_size);
  size_t vi = 0, ai = 0;
  while (vi < video.size() || ai < audio.size()) {
    uint64_t vt = uint64_t(vi) * o.video_duration;
    uint64_t at = o.audio_start + uint64_t(ai) * o.audio_duration;
    if (vi < video.size() && (ai >= audio.size() || vt <= at + o.audio_lag)) {
      mp4_write_track(m, 1, video[vi].data(), uint32_t(video[vi].size()), o.video_duration);
      vi++;
      if (o.after_picture)
        o.after_picture(vi);
    } else {
      mp4_write_track(m, 2, audio[ai].data(), uint32_t(audio[ai].size()), o.audio_duration);
      ai++;
    }
    if (mp4_get_error(m) == MUXER_ERR_MAX_SIZE)
      break;
  }
  return m;
}

struct ProbePacket {
  int stream = -1;
  double pts = 0;
  long size = 0;
  uint64_t pos = 0;
  std::string flags;
};

inline std::vector<ProbePacket> probe_packets(const std::string& path, std::string* err = nullptr) {
  ToolResult r = run_tool({"ffprobe", "-v", "error", "-show_entries", "packet=stream_index,pts_time,size,pos,flags",
                           "-of", "csv=p=0", path});
  if (err)
    *err = r.err;
  std::vector<ProbePacket> out;
  std::istringstream in(r.out);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty())
      continue;
    ProbePacket p;
    char flags[16] = {};
    unsigned long long pos = 0;
    if (sscanf(line.c_str(), "%d,%lf,%ld,%llu,%15s", &p.stream, &p.pts, &p.size, &pos, flags) >= 4) {
      p.pos = pos;
      p.flags = flags;
      out.push_back(p);
    }
  }
  return out;
}

// The md5 column of `ffmpeg -f framemd5` output, per stream kind ("v" or "a",
// from the "#media_type N: video" header lines).
inline std::map<std::string, std::vector<std::string>> framemd5_columns(const std::string& text) {
  std::map<int, std::string> kinds;
  std::map<std::string, std::vector<std::string>> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    int index = -1;
    char media[16] = {};
    if (std::sscanf(line.c_str(), "#media_type %d: %15s", &index, media) == 2) {
      kinds[index] = std::strcmp(media, "video") == 0 ? "v" : std::strcmp(media, "audio") == 0 ? "a" : media;
      continue;
    }
    if (line.empty() || line[0] == '#')
      continue;
    const size_t comma = line.rfind(',');
    const auto kind = kinds.find(std::atoi(line.c_str()));
    if (comma != std::string::npos && kind != kinds.end())
      out[kind->second].push_back(line.substr(comma + 1));
  }
  return out;
}

// The md5 column of `ffmpeg -f framemd5` for one kind of stream ("v" or "a").
// The same bytes decode the same each time: a test that holds many files
// against one reference has ffmpeg decode the reference once.
inline std::vector<std::string> frame_md5s(const std::string& path, const std::string& kind) {
  static std::mutex lock;
  static std::map<std::tuple<size_t, size_t, std::string>, std::vector<std::string>> decoded;
  const std::string bytes = host_file_text(path);
  const std::tuple<size_t, size_t, std::string> key{std::hash<std::string>{}(bytes), bytes.size(), kind};
  {
    std::lock_guard<std::mutex> hold(lock);
    const auto known = decoded.find(key);
    if (known != decoded.end())
      return known->second;
  }
  ToolResult r = run_tool({"ffmpeg", "-v", "error", "-i", path, "-map", "0:" + kind, "-f", "framemd5", "-"});
  std::vector<std::string> out = framemd5_columns(r.out)[kind];
  if (r.status == 0) {
    std::lock_guard<std::mutex> hold(lock);
    decoded[key] = out;
  }
  return out;
}

// `ffmpeg -v error -i path -f null -`: its error text (empty when the file decodes silently).
inline std::string decode_errors(const std::string& path) {
  ToolResult r = run_tool({"ffmpeg", "-v", "error", "-i", path, "-f", "null", "-"});
  return r.status == 0 ? r.err : "exit " + std::to_string(r.status) + ": " + r.err;
}

// decode_errors and frame_md5s of a file's pictures (and of its sound when
// `sound`) from one ffmpeg run: the decoders are the same, the framemd5
// output and the null one (ffmpeg's own choice of streams, as decode_errors
// has) share them. A file holds one stream of each kind.
struct DecodedFile {
  std::string errors;
  std::vector<std::string> video, audio;
};
inline DecodedFile decode_file(const std::string& path, bool sound) {
  std::vector<std::string> args = {"ffmpeg", "-v", "error", "-i", path, "-map", "0:v?"};
  if (sound)
    args.insert(args.end(), {"-map", "0:a?"});
  args.insert(args.end(), {"-f", "framemd5", "-", "-f", "null", "-"});
  ToolResult r = run_tool(args);
  std::map<std::string, std::vector<std::string>> md5s = framemd5_columns(r.out);
  DecodedFile d;
  d.errors = r.status == 0 ? r.err : "exit " + std::to_string(r.status) + ": " + r.err;
  d.video = md5s["v"];
  d.audio = md5s["a"];
  return d;
}

// Writes a whole recording to a file through a plain FILE and finishes it.
inline int record_file(const std::string& path, const std::vector<Bytes>& video, const std::vector<Bytes>& audio,
                       const RecordOptions& o = {}) {
  FILE* f = fopen(path.c_str(), "w+b");
  if (!f)
    return -1;
  muxer* m = mp4_new_writer();
  mp4_set_file(m, f);
  record_into(m, video, audio, o);
  mp4_finish(m);
  int err = mp4_get_error(m);
  mp4_delete(m);
  fclose(f);
  return err;
}

// The seek of the test FILEs below: each cookie starts with its descriptor.
template <typename Cookie>
int cookie_seek(void* p, off64_t* off, int whence) {
  off_t r = lseek(static_cast<Cookie*>(p)->fd, *off, whence);
  if (r < 0)
    return -1;
  *off = r;
  return 0;
}

// A write-only FILE over a real file that allows `budget` bytes: a write
// beyond the budget takes what fits and then fails with ENOSPC, as a full
// card does; writes below the end stay possible.
struct BudgetCookie {
  int fd;
  uint64_t budget;
};

inline FILE* open_budget_file(const std::string& path, uint64_t budget) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
  if (fd < 0)
    return nullptr;
  auto* c = new BudgetCookie{fd, budget};
  cookie_io_functions_t io{};
  io.write = [](void* p, const char* buf, size_t len) -> ssize_t {
    auto* c = static_cast<BudgetCookie*>(p);
    off_t off = lseek(c->fd, 0, SEEK_CUR);
    if (off < 0)
      return -1;
    if (uint64_t(off) >= c->budget) {
      errno = ENOSPC;
      return -1;
    }
    size_t n = uint64_t(off) + len > c->budget ? size_t(c->budget - uint64_t(off)) : len;
    return ::write(c->fd, buf, n);
  };
  io.seek = cookie_seek<BudgetCookie>;
  io.close = [](void* p) -> int {
    auto* c = static_cast<BudgetCookie*>(p);
    int r = ::close(c->fd);
    delete c;
    return r;
  };
  FILE* f = fopencookie(c, "w", io);
  if (!f) {
    ::close(fd);
    delete c;
  }
  return f;
}

// A write-only FILE that turns all-zero blocks into holes of a sparse file.
struct SparseCookie {
  int fd;
  uint64_t end;
};

inline bool all_zero(const char* p, size_t n) {
  static const char zeros[65536] = {};
  while (n) {
    size_t k = n < sizeof zeros ? n : sizeof zeros;
    if (memcmp(p, zeros, k) != 0)
      return false;
    p += k;
    n -= k;
  }
  return true;
}

inline FILE* open_sparse_file(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
  if (fd < 0)
    return nullptr;
  auto* c = new SparseCookie{fd, 0};
  cookie_io_functions_t io{};
  io.write = [](void* p, const char* buf, size_t len) -> ssize_t {
    auto* c = static_cast<SparseCookie*>(p);
    off_t off = lseek(c->fd, 0, SEEK_CUR);
    ssize_t r = all_zero(buf, len) ? (lseek(c->fd, off_t(len), SEEK_CUR) < 0 ? -1 : ssize_t(len))
                                   : ::write(c->fd, buf, len);
    if (r > 0 && uint64_t(off) + uint64_t(r) > c->end)
      c->end = uint64_t(off) + uint64_t(r);
    return r;
  };
  io.seek = cookie_seek<SparseCookie>;
  io.close = [](void* p) -> int {
    auto* c = static_cast<SparseCookie*>(p);
    struct stat st;
    if (fstat(c->fd, &st) == 0 && uint64_t(st.st_size) < c->end)
      (void)!ftruncate(c->fd, off_t(c->end));  // a trailing hole still counts
    int r = ::close(c->fd);
    delete c;
    return r;
  };
  FILE* f = fopencookie(c, "w", io);
  if (!f) {
    ::close(fd);
    delete c;
  }
  return f;
}

// The top-level boxes of a file: (offset, size, type).
struct TopBox {
  uint64_t offset, size;
  std::string type;
};

inline std::vector<TopBox> top_level_boxes(const std::string& path) {
  std::vector<TopBox> out;
  FILE* f = fopen(path.c_str(), "rb");
  if (!f)
    return out;
  uint64_t off = 0;
  for (int i = 0; i < 64; i++) {
    uint8_t h[16];
    if (fseeko(f, off_t(off), SEEK_SET) != 0 || fread(h, 1, 8, f) != 8)
      break;
    uint64_t size = (uint64_t(h[0]) << 24) | (uint64_t(h[1]) << 16) | (uint64_t(h[2]) << 8) | h[3];
    if (size == 1) {
      if (fread(h + 8, 1, 8, f) != 8)
        break;
      size = 0;
      for (int k = 8; k < 16; k++)
        size = size << 8 | h[k];
    }
    out.push_back({off, size, std::string(reinterpret_cast<char*>(h + 4), 4)});
    if (size < 8)
      break;
    off += size;
  }
  fclose(f);
  return out;
}

// Counts the occurrences of a four-character code in a byte range.
inline int count_fourcc(const Bytes& b, const char* fourcc) {
  int n = 0;
  for (size_t i = 0; i + 4 <= b.size(); i++)
    if (memcmp(&b[i], fourcc, 4) == 0)
      n++;
  return n;
}
