// Our side of the container comparison (scripts/bench_compare.py) as one
// whole process, as ffmpeg's side is: the raw H.264 start-code stream and the
// ADTS stream are read, split into access units and AAC frames, handed to
// the MP4 writer or the TS multiplexer in the order a recording's reader
// hands them over (each picture, then the sound due by its time; the sound
// after the last picture at the end) and written to a file.
//
//   dvr-mux-file mp4|ts VIDEO.h264 AUDIO.aac OUT [FPS]
//
// Channels and sample rate come from the first ADTS header. It prints the
// number of pictures and sound frames it wrote; the exit status is 0, or
// the writer's error.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "app/registrations.h"
#include "core/annexb.h"
#include "record/mux/mp4.h"
#include "record/mux/tsmux.h"

namespace {

struct Span {
  size_t off, len;
};

// A whole file read into memory (the sound: a few megabytes).
std::vector<uint8_t> read_file(const char* path) {
  std::vector<uint8_t> data;
  const int fd = open(path, O_RDONLY);
  if (fd < 0)
    return data;
  struct stat st;
  if (fstat(fd, &st) == 0 && st.st_size > 0) {
    data.resize(size_t(st.st_size));
    size_t got = 0;
    while (got < data.size()) {
      const ssize_t n = read(fd, data.data() + got, data.size() - got);
      if (n <= 0)
        break;
      got += size_t(n);
    }
    data.resize(got);
  }
  close(fd);
  return data;
}

// The picture stream read in pieces into one buffer that stays in the cache,
// as ffmpeg reads its input (mapping 300 MB and touching it cost four times
// the CPU of reading it here).
struct VideoInput {
  int fd = -1;
  std::vector<uint8_t> buf = std::vector<uint8_t>(2 << 20);
  uint32_t filled = 0;
  bool eof = false;
  // Moves [from, filled) to the front and reads behind it; the buffer grows
  // for a unit longer than half of it.
  void refill(uint32_t from) {
    std::memmove(buf.data(), buf.data() + from, filled - from);
    filled -= from;
    if (buf.size() - filled < buf.size() / 2)
      buf.resize(buf.size() * 2);
    const ssize_t n = read(fd, buf.data() + filled, buf.size() - filled);
    if (n <= 0)
      eof = true;
    else
      filled += uint32_t(n);
  }
};

// Access units of an Annex B stream, one at a time, as an encoder hands them
// over: a new one starts at a parameter set, SEI or delimiter after a slice,
// or at a slice whose first_mb_in_slice is 0. A unit stays where data()
// points until the next call.
struct AccessUnits {
  VideoInput in;
  uint32_t unit_start = 0;
  uint32_t scan = 0;  // where the search for the next start code goes on
  const uint8_t* data() const { return in.buf.data(); }
  bool next(Span& out) {
    bool has_slice = false;
    for (;;) {
      const uint8_t* es = in.buf.data();
      const uint32_t code = annexb_find_001(es, in.filled, scan);
      if (uint64_t(code) + 4 < in.filled) {
        const uint32_t b = code > unit_start && es[code - 1] == 0 ? code - 1 : code;
        const int type = es[code + 3] & 0x1F;
        const bool slice = type == 1 || type == 5;
        if (has_slice && (!slice || (es[code + 4] & 0x80))) {
          out = {unit_start, b - unit_start};
          unit_start = b;
          scan = code;  // the code begins the next unit
          return true;
        }
        has_slice |= slice;
        scan = code + 3;
        continue;
      }
      if (in.eof) {
        if (unit_start >= in.filled)
          return false;
        out = {unit_start, in.filled - unit_start};
        unit_start = in.filled;
        return true;
      }
      // A code cut by the end of what is read is looked at again after the refill.
      uint32_t resume = code < in.filled ? code : (in.filled >= 2 ? in.filled - 2 : 0);
      if (resume < scan && code >= in.filled)
        resume = scan;
      const uint32_t shift = unit_start;
      in.refill(shift);
      unit_start = 0;
      scan = resume - shift;
    }
  }
};

struct Adts {
  std::vector<Span> frames;
  uint32_t rate = 48000;
  uint32_t channels = 2;
};

Adts split_adts(const uint8_t* es, size_t size) {
  static const uint32_t kRates[13] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                      22050, 16000, 12000, 11025, 8000,  7350};
  Adts a;
  if (size >= 7 && es[0] == 0xFF && (es[1] & 0xF0) == 0xF0) {
    const uint32_t index = (es[2] >> 2) & 0x0F;
    a.rate = index < 13 ? kRates[index] : 48000;
    a.channels = uint32_t(((es[2] & 1) << 2) | (es[3] >> 6));
  }
  size_t i = 0;
  while (i + 7 <= size && es[i] == 0xFF && (es[i + 1] & 0xF0) == 0xF0) {
    const size_t len = (size_t(es[i + 3] & 3) << 11) | (size_t(es[i + 4]) << 3) | (es[i + 5] >> 5);
    if (len < 7 || i + len > size)
      break;
    a.frames.push_back({i, len});
    i += len;
  }
  return a;
}

struct Job {
  const uint8_t* audio;
  Adts adts;
  uint32_t picture_ticks;  // 90 kHz
  uint32_t frame_ticks;    // one AAC frame of 1024 samples, 90 kHz
};

// Feeds pictures and sound in a reader's order: each picture, then every
// sound frame due by its time; the sound left after the last picture last.
template <typename Video, typename Audio>
void feed(const Job& job, AccessUnits& units, Video video, Audio audio, uint32_t* pictures, uint32_t* sounds) {
  size_t a = 0;
  Span unit{};
  uint32_t i = 0;
  while (units.next(unit)) {
    const uint64_t rel = uint64_t(i) * job.picture_ticks;
    video(rel, units.data() + unit.off, uint32_t(unit.len));
    for (; a < job.adts.frames.size() && uint64_t(a) * job.frame_ticks <= rel; ++a)
      audio(uint64_t(a) * job.frame_ticks, job.audio + job.adts.frames[a].off, uint32_t(job.adts.frames[a].len));
    i++;
  }
  for (; a < job.adts.frames.size(); ++a)
    audio(uint64_t(a) * job.frame_ticks, job.audio + job.adts.frames[a].off, uint32_t(job.adts.frames[a].len));
  *pictures = i;
  *sounds = uint32_t(a);
}

int write_mp4(const Job& job, AccessUnits& units, const char* out_path, uint32_t* pictures, uint32_t* sounds) {
  FILE* f = std::fopen(out_path, "w+b");
  if (!f)
    return 3;
  // Whole aligned megabytes to the file, as the record thread buffers a card's writes.
  constexpr size_t kBuffer = 1 << 20;
  auto* buffer = static_cast<char*>(std::aligned_alloc(4096, kBuffer));
  std::setvbuf(f, buffer, _IOFBF, kBuffer);
  muxer* m = mp4_new_writer();
  mp4_video_track_create(m, mp4_fourcc("avc1"), 90000, job.picture_ticks, 0, 1920, 1080, 100, 40);
  if (!job.adts.frames.empty())
    mp4_audio_track_create(m, mp4_fourcc("mp4a"), 90000, job.frame_ticks, 0, job.adts.rate, job.adts.channels);
  mp4_set_interleave(m, 45000);
  mp4_set_file(m, f);
  mp4_set_max_file_size(m, 4000000000ull);
  feed(
      job, units,
      [&](uint64_t, const uint8_t* p, uint32_t n) { mp4_write_track(m, 1, p, n, job.picture_ticks); },
      [&](uint64_t, const uint8_t* p, uint32_t n) { mp4_write_track(m, 2, p, n, job.frame_ticks); }, pictures,
      sounds);
  mp4_finish(m);
  const int err = mp4_get_error(m);
  mp4_delete(m);
  const bool closed = std::fclose(f) == 0;
  std::free(buffer);
  return closed ? err : 4;
}

// TS packets go straight into one aligned buffer; whole 4 KiB blocks of it are
// written once it holds a write's worth (or a frame might not fit), the rest
// moves to its front. A write's worth is 1 MiB, as the record thread's stdio
// buffer: writes of 4 MiB took the kernel six times the system time here.
struct TsOut {
  static constexpr size_t kSize = 4 << 20;
  static constexpr size_t kWriteSize = 1 << 20;
  uint8_t* buf = static_cast<uint8_t*>(std::aligned_alloc(4096, kSize));
  size_t used = 0;
  int fd = -1;
  bool failed = false;
  ~TsOut() { std::free(buf); }
  void write_out(size_t n) {
    size_t done = 0;
    while (done < n && !failed) {
      const ssize_t w = ::write(fd, buf + done, n - done);
      if (w <= 0)
        failed = true;
      else
        done += size_t(w);
    }
  }
  void make_room(size_t need) {
    if (kSize - used >= need && used < kWriteSize)
      return;
    const size_t whole = used & ~size_t(4095);
    write_out(whole);
    std::memmove(buf, buf + whole, used - whole);
    used -= whole;
  }
  void flush() {
    write_out(used);
    used = 0;
  }
};

int write_ts(const Job& job, AccessUnits& units, const char* out_path, uint32_t* pictures, uint32_t* sounds) {
  TsOut out;
  out.fd = open(out_path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (out.fd < 0 || !out.buf)
    return 3;
  TsMuxState* s = tsmux_alloc();
  s->pmt_pid = TS_PID_PMT;
  s->pcr_pid = TS_PID_PCR;
  s->last_tables_time = s->last_sit_time = 0x100000;
  s->video.pid = TS_PID_VIDEO;
  s->video.stream_type = TS_TYPE_H264;
  s->video.avc_profile = 100;
  s->video.avc_level = 40;
  if (!job.adts.frames.empty()) {
    s->audio.pid = TS_PID_AUDIO;
    s->audio.stream_type = TS_TYPE_AAC;
  }
  int err = 0;
  const auto put = [&](uint32_t pid, const uint8_t* p, uint32_t n) {
    out.make_room(tsmux_max_output(n));
    const int w = tsmux_write(s, pid, out.buf + out.used, TsOut::kSize - out.used, p, n);
    if (w < 0)
      err = 5;
    else
      out.used += size_t(w);
  };
  // As a reader does: clock = rel + 900, PTS = rel + a fixed delay.
  constexpr uint32_t kDelay = 27000;
  feed(
      job, units,
      [&](uint64_t rel, const uint8_t* p, uint32_t n) {
        s->clock = uint32_t(rel) + 900;
        s->video.pts = uint32_t(rel) + kDelay;
        s->video.priority = mp4_is_key_frame(p, n) ? 1 : 0;
        put(TS_PID_VIDEO, p, n);
      },
      [&](uint64_t rel, const uint8_t* p, uint32_t n) {
        s->audio.pts = uint32_t(rel) + kDelay;
        put(TS_PID_AUDIO, p, n);
      },
      pictures, sounds);
  out.flush();
  tsmux_free(s);
  if (out.failed || close(out.fd) != 0)
    return 4;
  return err;
}

}  // namespace

int main(int argc, char** argv) {
  dvr_register();
  if (argc < 5 || (std::strcmp(argv[1], "mp4") != 0 && std::strcmp(argv[1], "ts") != 0)) {
    std::fprintf(stderr, "usage: %s mp4|ts VIDEO.h264 AUDIO.aac OUT [FPS]\n", argv[0]);
    return 2;
  }
  AccessUnits units;
  units.in.fd = open(argv[2], O_RDONLY);
  const std::vector<uint8_t> audio = read_file(argv[3]);
  if (units.in.fd < 0) {
    std::fprintf(stderr, "%s: cannot open %s\n", argv[0], argv[2]);
    return 2;
  }
  const double fps = argc > 5 ? std::atof(argv[5]) : 30.0;
  Job job{audio.data(), split_adts(audio.data(), audio.size()), uint32_t(90000.0 / (fps > 0 ? fps : 30.0) + 0.5), 0};
  job.frame_ticks = uint32_t(uint64_t(1024) * 90000 / job.adts.rate);
  uint32_t pictures = 0, sounds = 0;
  const int rc = argv[1][0] == 'm' ? write_mp4(job, units, argv[4], &pictures, &sounds)
                                   : write_ts(job, units, argv[4], &pictures, &sounds);
  std::printf("pictures=%u sound_frames=%u channels=%u rate=%u status=%d\n", pictures, sounds, job.adts.channels,
              job.adts.rate, rc);
  close(units.in.fd);
  return rc;
}
