// The transport stream multiplexer against "ffmpeg -c copy -f mpegts" on the
// same 60 s of 1080p30 H.264 plus AAC: whole process against whole process,
// each reading the same elementary stream files and writing a transport
// stream file (warm cache), start-up included on both sides. Ours is
// dvr-mux-file (tools/bench/mux_file.cpp), the program's side of
// scripts/bench_compare.py, which also alternates the commands, adds 300 s
// and MP4, and nets out start-up. The inputs are made once by ffmpeg in
// $TMPDIR/dvr_bench_tsmux and kept for later runs; both outputs are read back
// by ffprobe. BM_tsmux_in_memory times the multiplexer alone inside this
// process, as a stream reader runs it: that row has no peer.
//
//   bench_tsmux --benchmark_repetitions=5   (the default below already repeats 5 times)
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "app/registrations.h"
#include "core/annexb.h"
#include "record/mux/tsmux.h"
#include "tools/bench/speed_ratio.h"

extern char** environ;

namespace {

std::string g_dir;

// Runs a tool by name (no shell); its standard output goes to out_path when given.
int run(const std::vector<std::string>& argv, const std::string& out_path = "/dev/null") {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid;
  int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return -1;
  int st = 0;
  while (waitpid(pid, &st, 0) < 0) {
  }
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

bool exists(const std::string& p) {
  struct stat st;
  return stat(p.c_str(), &st) == 0 && st.st_size > 0;
}

std::vector<uint8_t> read_all(const std::string& p) {
  std::vector<uint8_t> data;
  const int fd = open(p.c_str(), O_RDONLY);
  if (fd < 0) return data;
  struct stat st;
  fstat(fd, &st);
  data.resize(static_cast<size_t>(st.st_size));
  size_t got = 0;
  while (got < data.size()) {
    const ssize_t n = read(fd, data.data() + got, data.size() - got);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  close(fd);
  data.resize(got);
  return data;
}

struct Span {
  size_t off, len;
};

// A file mapped read-only: the input is parsed in place, as ffmpeg reads its own.
struct Mapped {
  const uint8_t* data = nullptr;
  size_t size = 0;
  explicit Mapped(const std::string& p) {
    const int fd = open(p.c_str(), O_RDONLY);
    if (fd < 0) return;
    struct stat st;
    if (fstat(fd, &st) == 0 && st.st_size > 0) {
      void* m = mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
      if (m != MAP_FAILED) {
        data = static_cast<const uint8_t*>(m);
        size = static_cast<size_t>(st.st_size);
      }
    }
    close(fd);
  }
  ~Mapped() {
    if (data) munmap(const_cast<uint8_t*>(data), size);
  }
  Mapped(const Mapped&) = delete;
  Mapped& operator=(const Mapped&) = delete;
};

// Access units of an Annex B stream with one slice per picture, found by
// the program's start-code scan.
std::vector<Span> split_access_units(const uint8_t* es, size_t size) {
  std::vector<Span> units;
  const auto n = static_cast<uint32_t>(size);
  uint32_t unit_start = 0;
  bool has_slice = false;
  for (uint32_t i = annexb_find_001(es, n, 0); i + 4 < n; i = annexb_find_001(es, n, i + 3)) {
    const uint32_t b = i > 0 && es[i - 1] == 0 ? i - 1 : i;
    const int type = es[i + 3] & 0x1F;
    const bool slice = type == 1 || type == 5;
    if (has_slice && (!slice || (es[i + 4] & 0x80))) {
      units.push_back({unit_start, b - unit_start});
      unit_start = b;
      has_slice = false;
    }
    has_slice |= slice;
  }
  if (unit_start < n) units.push_back({unit_start, n - unit_start});
  return units;
}

std::vector<Span> split_adts(const uint8_t* es, size_t size) {
  std::vector<Span> frames;
  size_t i = 0;
  while (i + 7 <= size && es[i] == 0xFF && (es[i + 1] & 0xF0) == 0xF0) {
    const size_t len = ((es[i + 3] & 3) << 11) | (es[i + 4] << 3) | (es[i + 5] >> 5);
    if (len < 7 || i + len > size) break;
    frames.push_back({i, len});
    i += len;
  }
  return frames;
}

bool prepare() {
  if (!g_dir.empty()) return true;
  const char* tmp = std::getenv("TMPDIR");
  const std::string dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/dvr_bench_tsmux";
  mkdir(dir.c_str(), 0755);
  if (!exists(dir + "/v.h264")) {
    std::fprintf(stderr, "bench_tsmux: making 60 s of 1080p30 H.264 in %s ...\n", dir.c_str());
    if (run({"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=1920x1080:rate=30",
             "-t", "60", "-c:v", "libx264", "-preset", "ultrafast", "-bf", "0", "-g", "30", "-pix_fmt", "yuv420p",
             "-f", "h264", dir + "/v.h264.part"}) != 0 ||
        rename((dir + "/v.h264.part").c_str(), (dir + "/v.h264").c_str()) != 0)
      return false;
  }
  if (!exists(dir + "/a.aac")) {
    if (run({"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
             "sine=frequency=440:sample_rate=48000:duration=60", "-ac", "2", "-c:a", "aac", "-b:a", "128k", "-f",
             "adts", dir + "/a.aac.part"}) != 0 ||
        rename((dir + "/a.aac.part").c_str(), (dir + "/a.aac").c_str()) != 0)
      return false;
  }
  g_dir = dir;
  return true;
}

// ffprobe's count of video and audio packets in a file, as "video/audio".
std::string probe_counts(const std::string& file) {
  const std::string out = g_dir + "/probe.txt";
  if (run({"ffprobe", "-v", "error", "-count_packets", "-show_entries", "stream=codec_name,nb_read_packets", "-of",
           "csv=p=0", file},
          out) != 0)
    return "ffprobe failed";
  std::vector<uint8_t> text = read_all(out);
  std::string s(text.begin(), text.end());
  s = s.substr(0, s.find("\n\n"));
  for (char& c : s)
    if (c == '\n') c = ' ';
  return s;
}

// The directory of this program (the build's tools/), where dvr-mux-file is.
std::string tools_dir() {
  char self[4096];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return ".";
  std::string path(self, static_cast<size_t>(n));
  return path.substr(0, path.rfind('/'));
}

// One whole process per repetition, timed from its start to its end.
void time_process(benchmark::State& state, const std::vector<std::string>& argv, const std::string& out) {
  if (run(argv) != 0) {  // warm the cache
    state.SkipWithError(("failed: " + argv[0]).c_str());
    return;
  }
  for (auto _ : state) {
    if (run(argv) != 0) {
      state.SkipWithError(("failed: " + argv[0]).c_str());
      return;
    }
  }
  struct stat st;
  if (stat(out.c_str(), &st) == 0) state.counters["MB_out"] = static_cast<double>(st.st_size) / 1e6;
  state.counters["files_per_s"] = benchmark::Counter(1, benchmark::Counter::kIsIterationInvariantRate);
  const std::string probe = probe_counts(out);
  state.SetLabel("ffprobe: " + probe);
  if (probe.rfind("h264,1800 aac,", 0) != 0)
    state.SkipWithError(("ffprobe does not see 1800 H.264 frames and an AAC stream: " + probe).c_str());
}

void BM_tsmux(benchmark::State& state) {
  if (!prepare()) {
    state.SkipWithError("could not make the inputs with ffmpeg");
    return;
  }
  const std::string out = g_dir + "/tsmux.ts";
  time_process(state, {tools_dir() + "/dvr-mux-file", "ts", g_dir + "/v.h264", g_dir + "/a.aac", out, "30"}, out);
}

// The multiplexer alone, as inside a stream reader: frames already in memory,
// packets into one reused buffer, nothing written.
void BM_tsmux_in_memory(benchmark::State& state) {
  if (!prepare()) {
    state.SkipWithError("could not make the inputs with ffmpeg");
    return;
  }
  const Mapped video(g_dir + "/v.h264");
  const Mapped audio(g_dir + "/a.aac");
  const std::vector<Span> units = split_access_units(video.data, video.size);
  const std::vector<Span> frames = split_adts(audio.data, audio.size);
  std::vector<uint8_t> buf(0x140000);
  int64_t total = 0;
  for (auto _ : state) {
    TsMuxState* s = tsmux_alloc();
    s->pmt_pid = TS_PID_PMT;
    s->pcr_pid = TS_PID_PCR;
    s->last_tables_time = s->last_sit_time = 0x100000;
    s->video.pid = TS_PID_VIDEO;
    s->video.stream_type = TS_TYPE_H264;
    s->audio.pid = TS_PID_AUDIO;
    s->audio.stream_type = TS_TYPE_AAC;
    total = 0;
    size_t a = 0;
    for (size_t i = 0; i < units.size(); ++i) {
      const uint32_t rel = static_cast<uint32_t>(i) * 3000;
      s->clock = rel + 900;
      s->video.pts = rel + 27000;
      total += tsmux_write(s, TS_PID_VIDEO, buf.data(), buf.size(), video.data + units[i].off,
                           static_cast<uint32_t>(units[i].len));
      for (; a < frames.size() && a * 1920 <= rel; ++a) {
        s->audio.pts = static_cast<uint32_t>(a * 1920) + 27000;
        total += tsmux_write(s, TS_PID_AUDIO, buf.data(), buf.size(), audio.data + frames[a].off,
                             static_cast<uint32_t>(frames[a].len));
      }
    }
    for (; a < frames.size(); ++a) {
      s->audio.pts = static_cast<uint32_t>(a * 1920) + 27000;
      total += tsmux_write(s, TS_PID_AUDIO, buf.data(), buf.size(), audio.data + frames[a].off,
                           static_cast<uint32_t>(frames[a].len));
    }
    benchmark::DoNotOptimize(buf.data());
    tsmux_free(s);
  }
  state.counters["MB_out"] = static_cast<double>(total) / 1e6;
  state.SetLabel("the multiplexer alone, in this process: no peer");
  state.counters["frames_per_s"] =
      benchmark::Counter(static_cast<double>(units.size() + frames.size()), benchmark::Counter::kIsIterationInvariantRate);
}

void BM_ffmpeg_copy(benchmark::State& state) {
  if (!prepare()) {
    state.SkipWithError("could not make the inputs with ffmpeg");
    return;
  }
  const std::string out = g_dir + "/ffmpeg.ts";
  time_process(state,
               {"ffmpeg", "-nostdin", "-v", "error", "-y", "-framerate", "30", "-i", g_dir + "/v.h264", "-i",
                g_dir + "/a.aac", "-map", "0:v", "-map", "1:a", "-c", "copy", "-f", "mpegts", out},
               out);
}

BENCHMARK(BM_tsmux)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(5);
BENCHMARK(BM_tsmux_in_memory)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(5);
BENCHMARK(BM_ffmpeg_copy)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(5);

}  // namespace

int main(int argc, char** argv) {
  dvr_register();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter("files_per_s");
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  const double ours = reporter.rate("BM_tsmux", ""), ffmpeg = reporter.rate("BM_ffmpeg_copy", "");
  if (ours > 0 && ffmpeg > 0)
    std::printf("\ndvr-mux-file as a ratio to ffmpeg, whole process against whole process, same files in: %.2f x "
                "(%.0f ms against %.0f ms, medians)\n",
                ours / ffmpeg, 1e3 / ours, 1e3 / ffmpeg);
  return 0;
}
