// The MP4 writer against "ffmpeg -c copy" into MP4 on the same 60 s of 1080p30
// H.264 at 8 Mbit/s plus AAC (warm cache, no fsync), both as whole processes:
// this program runs itself with "--write-mp4 OUT" for the writer's side, which
// maps the elementary streams, feeds the writer as the record thread's stream
// reader does and reports its anonymous memory at the end ("--write-mp4-reserved
// OUT": with the moov reserved and rewritten every 5 s, as recordings are
// written; the alternating run reports both against ffmpeg). The inputs are made
// once by ffmpeg in $TMPDIR/dvr_bench_mp4 and kept; both outputs are read back
// by ffprobe. The comparison at 60 s and 300 s net of start-up, with ffmpeg
// also from an MP4 and every output checked, is scripts/bench_compare.py.
//
//   bench_mp4            (5 repetitions of each; the medians are the figures)
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "app/registrations.h"
#include "core/annexb.h"
#include "record/mux/mp4.h"

extern char** environ;

namespace {

std::string g_dir;
std::string g_self;

struct Run {
  int status = -1;
  long maxrss_kb = 0;
};

// Runs a program (no shell); its standard output goes to out_path.
Run run(const std::vector<std::string>& argv, const std::string& out_path = "/dev/null") {
  Run r;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<char*> args;
  for (const auto& a : argv)
    args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid;
  int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0)
    return r;
  int st = 0;
  struct rusage ru {};
  while (wait4(pid, &st, 0, &ru) < 0) {
  }
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  r.maxrss_kb = ru.ru_maxrss;
  return r;
}

bool exists(const std::string& p) {
  struct stat st;
  return stat(p.c_str(), &st) == 0 && st.st_size > 0;
}

std::string read_text(const std::string& p) {
  std::string s;
  FILE* f = fopen(p.c_str(), "rb");
  if (!f)
    return s;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0)
    s.append(buf, n);
  fclose(f);
  return s;
}

struct Span {
  size_t off, len;
};

struct Mapped {
  const uint8_t* data = nullptr;
  size_t size = 0;
  explicit Mapped(const std::string& p) {
    int fd = open(p.c_str(), O_RDONLY);
    if (fd < 0)
      return;
    struct stat st;
    if (fstat(fd, &st) == 0 && st.st_size > 0) {
      void* m = mmap(nullptr, size_t(st.st_size), PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
      if (m != MAP_FAILED) {
        data = static_cast<const uint8_t*>(m);
        size = size_t(st.st_size);
      }
    }
    close(fd);
  }
  ~Mapped() {
    if (data)
      munmap(const_cast<uint8_t*>(data), size);
  }
  Mapped(const Mapped&) = delete;
  Mapped& operator=(const Mapped&) = delete;
};

// The program's start-code scan, over the whole input.
size_t find_001(const uint8_t* b, size_t size, size_t from) { return annexb_find_001(b, uint32_t(size), uint32_t(from)); }

// Access units of an Annex B stream, one at a time, as an encoder hands them
// over (so the writer finds each in the cache): a new one starts at a
// parameter set, SEI or AUD after a slice, or at a slice whose
// first_mb_in_slice is 0.
struct AccessUnits {
  const uint8_t* es;
  size_t size;
  size_t unit_start = 0;
  size_t code;  // the next start code to look at
  AccessUnits(const uint8_t* e, size_t n) : es(e), size(n), code(find_001(e, n, 0)) {}
  bool next(Span& out) {
    if (unit_start >= size)
      return false;
    bool has_slice = false;
    for (; code + 4 < size; code = find_001(es, size, code + 3)) {
      size_t b = code > 0 && es[code - 1] == 0 ? code - 1 : code;
      int type = es[code + 3] & 0x1F;
      bool slice = type == 1 || type == 5;
      if (has_slice && (!slice || (es[code + 4] & 0x80))) {
        out = {unit_start, b - unit_start};
        unit_start = b;
        return true;
      }
      has_slice |= slice;
    }
    out = {unit_start, size - unit_start};
    unit_start = size;
    return true;
  }
};

// The channel count of the first ADTS header (2 when there is none).
uint32_t adts_channels(const uint8_t* es, size_t size) {
  if (size < 7 || es[0] != 0xFF || (es[1] & 0xF0) != 0xF0)
    return 2;
  return uint32_t(((es[2] & 1) << 2) | (es[3] >> 6));
}

std::vector<Span> split_adts(const uint8_t* es, size_t size) {
  std::vector<Span> frames;
  size_t i = 0;
  while (i + 7 <= size && es[i] == 0xFF && (es[i + 1] & 0xF0) == 0xF0) {
    size_t len = (size_t(es[i + 3] & 3) << 11) | (size_t(es[i + 4]) << 3) | (es[i + 5] >> 5);
    if (len < 7 || i + len > size)
      break;
    frames.push_back({i, len});
    i += len;
  }
  return frames;
}

std::string input_dir() {
  const char* tmp = std::getenv("TMPDIR");
  return std::string(tmp && *tmp ? tmp : "/tmp") + "/dvr_bench_mp4";
}

bool prepare() {
  if (!g_dir.empty())
    return true;
  std::string dir = input_dir();
  mkdir(dir.c_str(), 0755);
  if (!exists(dir + "/v.h264")) {
    std::fprintf(stderr, "bench_mp4: making 60 s of 1080p30 H.264 at 8 Mbit/s in %s ...\n", dir.c_str());
    if (run({"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=1920x1080:rate=30", "-t",
             "60", "-c:v", "libx264", "-preset", "ultrafast", "-b:v", "8M", "-maxrate", "8M", "-bufsize", "16M", "-bf",
             "0", "-g", "30", "-pix_fmt", "yuv420p", "-f", "h264", dir + "/v.h264.part"})
                .status != 0 ||
        rename((dir + "/v.h264.part").c_str(), (dir + "/v.h264").c_str()) != 0)
      return false;
  }
  if (!exists(dir + "/a.aac")) {
    if (run({"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
             "sine=frequency=440:sample_rate=48000:duration=60", "-ac", "2", "-c:a", "aac", "-b:a", "128k", "-f",
             "adts", dir + "/a.aac.part"})
                .status != 0 ||
        rename((dir + "/a.aac.part").c_str(), (dir + "/a.aac").c_str()) != 0)
      return false;
  }
  g_dir = dir;
  return true;
}

std::string probe_counts(const std::string& file) {
  std::string out = g_dir + "/probe.txt";
  if (run({"ffprobe", "-v", "error", "-count_packets", "-show_entries", "stream=codec_name,nb_read_packets", "-of",
           "csv=p=0", file},
          out)
          .status != 0)
    return "ffprobe failed";
  std::string s = read_text(out);
  for (char& c : s)
    if (c == '\n')
      c = ' ';
  return s;
}

long status_kb(const char* field) {
  std::string s = read_text("/proc/self/status");
  size_t at = s.find(field);
  return at == std::string::npos ? -1 : std::atol(s.c_str() + at + std::strlen(field));
}

// The writer's process: what a recording of these streams costs, end to end.
// `reserved`: with the moov reserved and rewritten every 5 s, as the record
// thread's recordings have it (through the FILE: no side channel here).
int write_mp4_process(const std::string& out_path, bool reserved) {
  std::string dir = input_dir();
  Mapped video(dir + "/v.h264");
  Mapped audio(dir + "/a.aac");
  if (!video.data || !audio.data)
    return 2;
  AccessUnits units(video.data, video.size);
  std::vector<Span> frames = split_adts(audio.data, audio.size);
  FILE* f = std::fopen(out_path.c_str(), "w+b");
  if (!f)
    return 3;
  // Writes go out in 1 MiB pieces, as a record thread buffers a card's writes.
  std::vector<char> out_buffer(1 << 20);
  std::setvbuf(f, out_buffer.data(), _IOFBF, out_buffer.size());
  muxer* m = mp4_new_writer();
  mp4_video_track_create(m, mp4_fourcc("avc1"), 90000, 3000, 0, 1920, 1080, 100, 40);
  mp4_audio_track_create(m, mp4_fourcc("mp4a"), 90000, 1920, 0, 48000, adts_channels(audio.data, audio.size));
  mp4_set_interleave(m, 45000);
  mp4_set_file(m, f);
  mp4_set_max_file_size(m, 4000000000ull);
  if (reserved) {
    mp4_set_moov_max_duration(m, 1, 5);
    mp4_set_moov_reserve_halves(m, 1);
  }
  size_t vi = 0, ai = 0;
  Span unit{};
  bool more = units.next(unit);
  while (more || ai < frames.size()) {
    if (more && (ai >= frames.size() || vi * 3000 <= ai * 1920)) {
      mp4_write_track(m, 1, video.data + unit.off, uint32_t(unit.len), 3000);
      vi++;
      more = units.next(unit);
    } else {
      mp4_write_track(m, 2, audio.data + frames[ai].off, uint32_t(frames[ai].len), 1920);
      ai++;
    }
  }
  mp4_finish(m);
  int err = mp4_get_error(m);
  long anon = status_kb("RssAnon:");
  mp4_delete(m);
  std::fclose(f);
  std::printf("rss_anon_kb=%ld\n", anon);
  return err;
}

void BM_mp4_writer_process(benchmark::State& state) {
  if (!prepare()) {
    state.SkipWithError("could not make the inputs with ffmpeg");
    return;
  }
  std::string out = g_dir + "/writer.mp4";
  std::string report = g_dir + "/writer.txt";
  std::vector<std::string> argv = {g_self, "--write-mp4", out};
  run(argv, report);  // warm the cache
  Run r;
  for (auto _ : state) {
    state.PauseTiming();
    unlink(out.c_str());  // a new file each time, for both sides
    state.ResumeTiming();
    r = run(argv, report);
    if (r.status != 0) {
      state.SkipWithError("the writer failed");
      return;
    }
  }
  std::string text = read_text(report);
  size_t at = text.find("rss_anon_kb=");
  if (at != std::string::npos)
    state.counters["anon_MiB"] = std::atof(text.c_str() + at + 12) / 1024;
  state.counters["maxrss_MiB"] = double(r.maxrss_kb) / 1024;
  struct stat st;
  if (stat(out.c_str(), &st) == 0)
    state.counters["MB_out"] = double(st.st_size) / 1e6;
  std::string probe = probe_counts(out);
  state.SetLabel("ffprobe: " + probe);
  if (probe.find("h264,1800") == std::string::npos)
    state.SkipWithError(("ffprobe does not see 1800 H.264 frames: " + probe).c_str());
}

void BM_ffmpeg_copy_mp4(benchmark::State& state) {
  if (!prepare()) {
    state.SkipWithError("could not make the inputs with ffmpeg");
    return;
  }
  std::string out = g_dir + "/ffmpeg.mp4";
  std::vector<std::string> argv = {"ffmpeg", "-nostdin", "-v", "error", "-y", "-framerate", "30", "-i",
                                   g_dir + "/v.h264", "-i", g_dir + "/a.aac", "-map", "0:v", "-map", "1:a", "-c",
                                   "copy", "-f", "mp4", out};
  run(argv);  // warm the cache
  Run r;
  for (auto _ : state) {
    state.PauseTiming();
    unlink(out.c_str());
    state.ResumeTiming();
    r = run(argv);
    if (r.status != 0) {
      state.SkipWithError("ffmpeg failed");
      return;
    }
  }
  state.counters["maxrss_MiB"] = double(r.maxrss_kb) / 1024;
  struct stat st;
  if (stat(out.c_str(), &st) == 0)
    state.counters["MB_out"] = double(st.st_size) / 1e6;
  state.SetLabel("ffprobe: " + probe_counts(out));
}

// Both, alternating run by run (the machine's load then weighs on both alike):
// the medians of five of each and their ratio.
void BM_writer_vs_ffmpeg_alternating(benchmark::State& state) {
  if (!prepare()) {
    state.SkipWithError("could not make the inputs with ffmpeg");
    return;
  }
  std::string ours = g_dir + "/writer.mp4", theirs = g_dir + "/ffmpeg.mp4", kept = g_dir + "/reserved.mp4";
  std::vector<std::string> writer = {g_self, "--write-mp4", ours};
  std::vector<std::string> reserved = {g_self, "--write-mp4-reserved", kept};
  std::vector<std::string> ffmpeg = {"ffmpeg", "-nostdin", "-v", "error", "-y", "-framerate", "30", "-i",
                                     g_dir + "/v.h264", "-i", g_dir + "/a.aac", "-map", "0:v", "-map", "1:a", "-c",
                                     "copy", "-f", "mp4", theirs};
  run(writer), run(ffmpeg);  // warm the cache
  auto timed = [](const std::vector<std::string>& argv, const std::string& out) {
    unlink(out.c_str());
    struct timespec a, b;
    clock_gettime(CLOCK_MONOTONIC, &a);
    int status = run(argv).status;
    clock_gettime(CLOCK_MONOTONIC, &b);
    return status != 0 ? -1.0 : double(b.tv_sec - a.tv_sec) * 1e3 + double(b.tv_nsec - a.tv_nsec) / 1e6;
  };
  run(reserved);
  std::vector<double> t_ours, t_theirs, t_kept;
  for (auto _ : state) {
    for (int i = 0; i < 5; i++) {
      t_ours.push_back(timed(writer, ours));
      t_theirs.push_back(timed(ffmpeg, theirs));
      t_kept.push_back(timed(reserved, kept));
    }
  }
  std::sort(t_ours.begin(), t_ours.end());
  std::sort(t_theirs.begin(), t_theirs.end());
  std::sort(t_kept.begin(), t_kept.end());
  double a = t_ours[t_ours.size() / 2], b = t_theirs[t_theirs.size() / 2], c = t_kept[t_kept.size() / 2];
  state.counters["writer_ms"] = a;
  state.counters["ffmpeg_ms"] = b;
  state.counters["ffmpeg_over_writer"] = a > 0 ? b / a : 0;
  // The writer with its moov reserved and rewritten, as recordings are written.
  state.counters["reserved_ms"] = c;
  state.counters["ffmpeg_over_reserved"] = c > 0 ? b / c : 0;
  state.SetLabel("reserved: ffprobe " + probe_counts(kept));
}

BENCHMARK(BM_mp4_writer_process)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(5);
BENCHMARK(BM_ffmpeg_copy_mp4)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(5);
BENCHMARK(BM_writer_vs_ffmpeg_alternating)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  dvr_register();
  if (argc == 3 && std::strcmp(argv[1], "--write-mp4") == 0)
    return write_mp4_process(argv[2], false);
  if (argc == 3 && std::strcmp(argv[1], "--write-mp4-reserved") == 0)
    return write_mp4_process(argv[2], true);
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  g_self = n > 0 ? std::string(self, size_t(n)) : std::string(argv[0]);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
