// Real time of whole recordings on two cores. For each input format: a fresh
// simulated board (`dvr-board init`, the tool behind tools/board: its program
// raises its priority, as a new board's does) with the board's test controls
// on, the built d7206 booted on it in a session of its own (as a service
// would be) under the CPUs it may run on (by default the ones this tool may
// run on: start it under "taskset -c 0,1" for two cores), a recording started
// through the control channel ("stream 13 1"), left running for 60 s and
// stopped. Per format it prints
//   - the scheduling group the program ran in and its weight, as the host
//     says (and the program's own "priority:" line);
//   - the pictures lost: the program's own count (control "losses": the
//     capture's drops, the board's missed or stalled pictures and the
//     encoder's, plus what the recording's reader logged as lost) and the
//     gaps in the frame-number barcodes of the decoded recording, those of
//     its first second apart;
//   - the CPU seconds per second of the d7206 process while it recorded, and
//     the share of its busiest threads (the encoder channel "videoA", the
//     board's picture source "sim-capture", the burn-in "worker", ...);
//   - the luma PSNR of the decoded recording against the pictures the board
//     painted (rendered again from each picture's barcode; pattern source).
// Figures are measured, never asserted: other work on the host shares the
// two cores, so the load average is printed beside them.
//
//   bench_realtime [--seconds=60] [--formats=1080p30,1080i60,720p60] [--cpus=LIST (default: this process's)]
//                  [--neighbours=N]   N busy processes on the same CPUs while it records, each
//                                     in a session of its own (as another user's jobs are)
//                  [--others=N]       N busy processes on other CPUs, one on each
//                  [--table[=RUNS]]   the whole table: 2, 4 and 6 neighbours, each without and
//                                     with 4 busy processes on other CPUs, every format, RUNS
//                                     times (3); a summary of the pictures lost at the end
//                  [--nice=N]         the program started at this nice value (as root, -20 to 19)
//                  [--source=pattern] [--keep]
//                  [--benchmark_filter=REGEX]   (matched against "realtime/FORMAT")
#include <dirent.h>
#include <sched.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "app/registrations.h"
#include "platform/sim/barcode.h"
#include "platform/sim/control.h"
#include "platform/sim/picture.h"
#include "platform/sim/sched_group.h"

namespace {

struct Options {
  int seconds = 60;
  std::vector<std::string> formats{"1080p30", "1080i60", "720p60"};
  std::string cpus;  // empty: the CPUs this process may run on
  std::string source = "pattern";
  std::string filter;
  int neighbours = 0;
  int others = 0;
  int table_runs = 0;  // 0: no table
  bool nice_set = false;
  int nice = 0;
  bool keep = false;
};

// ---- small helpers ---------------------------------------------------------

double mono_s() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

void sleep_s(double s) {
  timespec ts{time_t(s), long((s - double(time_t(s))) * 1e9)};
  nanosleep(&ts, nullptr);
}

std::string file_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<std::string> split(const std::string& text, char sep) {
  std::vector<std::string> out;
  std::string item;
  std::istringstream in(text);
  while (std::getline(in, item, sep))
    if (!item.empty())
      out.push_back(item);
  return out;
}

std::string load_average() {
  const std::vector<std::string> w = split(file_text("/proc/loadavg"), ' ');
  return w.size() >= 3 ? w[0] + " " + w[1] + " " + w[2] : "?";
}

// The build directory: this program lies in its tools/ folder.
std::string build_dir() {
  char self[4096];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0)
    return ".";
  return std::filesystem::path(std::string(self, size_t(n))).parent_path().parent_path().string();
}

// A file for a child's output (truncated); -1 when it cannot be made.
int open_out(const std::string& path) { return open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644); }

// Starts argv (searched in PATH, no shell) with its standard output on
// out_fd and its standard error in err_path (or with the output when
// err_path is empty); it dies with this program. In a session of its own
// when own_session. Closes out_fd. The child's pid, or -1.
pid_t spawn(const std::vector<std::string>& argv, int out_fd, const std::string& err_path = "",
            bool own_session = false) {
  std::vector<char*> args;
  for (const auto& a : argv)
    args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  if (out_fd < 0)
    return -1;
  const int err_fd = err_path.empty() ? -1 : open_out(err_path);
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent)
      _exit(127);
    if (own_session)
      setsid();
    dup2(out_fd, 1);
    dup2(err_fd >= 0 ? err_fd : out_fd, 2);
    const int devnull = open("/dev/null", O_RDONLY);
    if (devnull >= 0)
      dup2(devnull, 0);
    execvp(args[0], args.data());
    _exit(127);
  }
  close(out_fd);
  if (err_fd >= 0)
    close(err_fd);
  return pid;
}

int wait_status(pid_t pid) {
  int st = -1;
  while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  return st;
}

bool exited_ok(int st) { return st >= 0 && WIFEXITED(st) && WEXITSTATUS(st) == 0; }

// ---- the program on its board -----------------------------------------------

class BenchBoard {
public:
  BenchBoard(const Options& opt, const std::string& format) : opt_(opt) {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/dvr_bench_realtime_" + format + ".XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr)
      return;
    root_ = pattern;
    const std::string log = root_ + ".init.txt";
    const pid_t p = spawn({build_dir() + "/tools/dvr-board", "init", root_, "--format", format, "--source",
                           opt.source},
                          open_out(log));
    if (p < 0 || !exited_ok(wait_status(p))) {
      std::fprintf(stderr, "board init failed: %s\n", file_text(log).c_str());
      std::remove(log.c_str());
      return;
    }
    std::remove(log.c_str());
    std::ofstream conf(root_ + "/sim/board.conf", std::ios::app);
    conf << "test_controls = 1\n";
    ok_ = bool(conf);
  }
  ~BenchBoard() {
    stop_program(SIGKILL);
    if (!root_.empty() && !opt_.keep) {
      std::error_code ec;
      std::filesystem::remove_all(root_, ec);
    }
  }
  BenchBoard(const BenchBoard&) = delete;
  BenchBoard& operator=(const BenchBoard&) = delete;

  bool ok() const { return ok_; }
  const std::string& root() const { return root_; }
  pid_t pid() const { return pid_; }
  std::string output() const { return file_text(root_ + "/sim/program.out"); }

  // Starts the program and waits until the card is mounted: the seconds
  // from the start to the mount (as this tool saw the log line), or -1.
  double boot() {
    const double start = mono_s();
    std::vector<std::string> argv = {"taskset", "-c", opt_.cpus, build_dir() + "/d7206", "--root", root_};
    if (opt_.nice_set)
      argv.insert(argv.begin(), {"nice", "-n", std::to_string(opt_.nice)});
    pid_ = spawn(argv, open_out(root_ + "/sim/program.out"), "", true);
    if (pid_ <= 0 || !wait_for("/media/mmc bsize=", 0, 30, 0.002))
      return -1;
    const double mounted = mono_s() - start;
    return wait_for("main capture loop running", 0, 30) ? mounted : -1;
  }

  // Waits until the first recording file on the card holds bytes (the MP4
  // writer writes its moov reserve together with the first picture): when
  // (mono_s) it saw them, or -1.
  double wait_first_bytes(double timeout_s) {
    const double start = mono_s();
    while (mono_s() - start < timeout_s && alive()) {
      for (const std::string& f : recordings()) {
        struct stat st{};
        if (stat(f.c_str(), &st) == 0 && st.st_size > 0)
          return mono_s();
      }
      sleep_s(0.002);
    }
    return -1;
  }

  // Waits until the output holds text after position from (looking every step_s).
  bool wait_for(const std::string& text, size_t from, double timeout_s, double step_s = 0.02) {
    const double end = mono_s() + timeout_s;
    for (;;) {
      const std::string out = output();
      if (out.size() > from && out.find(text, from) != std::string::npos)
        return true;
      if (mono_s() > end || !alive())
        return false;
      sleep_s(step_s);
    }
  }

  std::string ctl(const std::string& line) const {
    std::string reply;
    if (sim_control_send(root_, line, reply) != 0)
      return "error: " + reply;
    return reply;
  }

  bool alive() {
    if (pid_ > 0 && !reaped_ && waitpid(pid_, &status_, WNOHANG) == pid_)
      reaped_ = true;
    return pid_ > 0 && !reaped_;
  }

  // Ends the program (only the one this board booted): its wait status.
  int stop_program(int sig) {
    if (pid_ <= 0)
      return -1;
    if (alive()) {
      kill(pid_, sig);
      status_ = wait_status(pid_);
    }
    pid_ = -1;
    reaped_ = false;
    return status_;
  }

  // Recording files on the card, in name order.
  std::vector<std::string> recordings() const {
    std::vector<std::string> files;
    const std::string dir = root_ + "/sim/card/DCIM";
    if (DIR* d = opendir(dir.c_str())) {
      while (dirent* e = readdir(d)) {
        const std::string name = e->d_name;
        if (name.size() > 4 && (name.ends_with(".mp4") || name.ends_with(".ts")))
          files.push_back(dir + "/" + name);
      }
      closedir(d);
    }
    std::sort(files.begin(), files.end());
    return files;
  }

private:
  const Options& opt_;
  std::string root_;
  bool ok_ = false;
  pid_t pid_ = -1;
  bool reaped_ = false;
  int status_ = -1;
};

// ---- busy neighbours ---------------------------------------------------------

// CPU numbers of a list such as "0,1" or "0-3,6".
bool parse_cpus(const std::string& list, cpu_set_t* set) {
  CPU_ZERO(set);
  for (const std::string& item : split(list, ',')) {
    int lo = -1, hi = -1;
    char tail = 0;
    const int n = std::sscanf(item.c_str(), "%d-%d%c", &lo, &hi, &tail);
    if (n == 1)
      hi = lo;
    else if (n != 2)
      return false;
    if (lo < 0 || hi < lo || hi >= CPU_SETSIZE)
      return false;
    for (int c = lo; c <= hi; c++)
      CPU_SET(c, set);
  }
  return CPU_COUNT(set) > 0;
}

// The CPUs this process may run on, as a list ("0,1"); empty when unknown.
std::string own_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0)
    return "";
  std::string list;
  for (int c = 0; c < CPU_SETSIZE; c++)
    if (CPU_ISSET(c, &set))
      list += (list.empty() ? "" : ",") + std::to_string(c);
  return list;
}

// The first n CPUs of the host outside the list ("2,3,4,5" for n 4 outside "0,1").
std::vector<std::string> other_cpus(const std::string& list, int n) {
  std::vector<std::string> out;
  cpu_set_t taken;
  if (!parse_cpus(list, &taken))
    return out;
  for (long c = 0; c < sysconf(_SC_NPROCESSORS_CONF) && c < CPU_SETSIZE && int(out.size()) < n; c++)
    if (!CPU_ISSET(c, &taken))
      out.push_back(std::to_string(c));
  return out;
}

// Processes that keep CPUs busy for a while, each in a session of its own (as
// another user's job would be), each on the CPUs of its list, so the program
// gets only its fair share of those CPUs. They end by themselves at the end of
// the time (or with this program); the destructor waits for them.
class Neighbours {
public:
  Neighbours(const std::vector<std::string>& cpu_lists, double seconds) {
    const pid_t parent = getpid();
    const double end = mono_s() + seconds;
    for (const std::string& cpus : cpu_lists) {
      cpu_set_t set;
      if (!parse_cpus(cpus, &set))
        continue;
      const pid_t pid = fork();
      if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent)
          _exit(0);
        setsid();
        sched_setaffinity(0, sizeof set, &set);
        volatile uint64_t spin = 0;
        while (mono_s() < end)
          for (int k = 0; k < 100000; k++)
            spin = spin + 1;
        _exit(0);
      }
      if (pid > 0)
        pids_.push_back(pid);
    }
  }
  ~Neighbours() {
    for (const pid_t pid : pids_)
      wait_status(pid);
  }
  Neighbours(const Neighbours&) = delete;
  Neighbours& operator=(const Neighbours&) = delete;

private:
  std::vector<pid_t> pids_;
};

// ---- CPU time from /proc ----------------------------------------------------

struct CpuSample {
  double wall = 0;
  long long process_ticks = 0;
  std::map<int, std::pair<std::string, long long>> threads;  // tid: name, ticks
};

// utime + stime of a /proc stat line (fields 14 and 15, counted after the name).
long long stat_ticks(const std::string& stat) {
  const size_t close = stat.rfind(')');
  if (close == std::string::npos)
    return 0;
  std::istringstream in(stat.substr(close + 2));
  std::string field;
  long long utime = 0, stime = 0;
  for (int k = 3; k <= 15 && in >> field; k++) {
    if (k == 14)
      utime = std::atoll(field.c_str());
    if (k == 15)
      stime = std::atoll(field.c_str());
  }
  return utime + stime;
}

CpuSample cpu_sample(pid_t pid) {
  CpuSample s;
  s.wall = mono_s();
  const std::string proc = "/proc/" + std::to_string(pid);
  s.process_ticks = stat_ticks(file_text(proc + "/stat"));
  if (DIR* d = opendir((proc + "/task").c_str())) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.')
        continue;
      const std::string task = proc + "/task/" + e->d_name;
      std::string name = file_text(task + "/comm");
      if (!name.empty() && name.back() == '\n')
        name.pop_back();
      s.threads[std::atoi(e->d_name)] = {name, stat_ticks(file_text(task + "/stat"))};
    }
    closedir(d);
  }
  return s;
}

struct CpuUse {
  double seconds_per_second = 0;
  std::vector<std::pair<std::string, double>> threads;  // by name, busiest first
};

CpuUse cpu_use(const CpuSample& a, const CpuSample& b) {
  CpuUse u;
  const double hz = double(sysconf(_SC_CLK_TCK));
  const double wall = b.wall - a.wall;
  if (wall <= 0)
    return u;
  u.seconds_per_second = double(b.process_ticks - a.process_ticks) / hz / wall;
  std::map<std::string, double> by_name;
  for (const auto& [tid, t] : b.threads) {
    const auto before = a.threads.find(tid);
    const long long start = before == a.threads.end() ? 0 : before->second.second;
    by_name[t.first] += double(t.second - start) / hz / wall;
  }
  u.threads.assign(by_name.begin(), by_name.end());
  std::sort(u.threads.begin(), u.threads.end(), [](const auto& x, const auto& y) { return x.second > y.second; });
  return u;
}

// ---- the program's own loss counts -----------------------------------------

struct ProgramLosses {
  unsigned long long capture = 0, board = 0, encoder = 0, reader = 0;
  unsigned long long total() const { return capture + board + encoder + reader; }
};

unsigned long long count_after(const std::string& text, const std::string& key) {
  const size_t at = text.find(key);
  return at == std::string::npos ? 0 : std::strtoull(text.c_str() + at + key.size(), nullptr, 10);
}

ProgramLosses program_losses(const std::string& losses_reply, const std::string& out) {
  ProgramLosses l;
  l.capture = count_after(losses_reply, "capture=");
  l.board = count_after(losses_reply, "board=");
  // Passed over late, overwritten while encoding, or taken back by the capture before the encoder read them.
  l.encoder = count_after(losses_reply, "encoder=");
  const std::string lost_text = " entries lost by the reader";
  for (size_t at = out.find(lost_text); at != std::string::npos; at = out.find(lost_text, at + 1))
    l.reader += std::strtoull(out.c_str() + out.rfind(' ', at - 1) + 1, nullptr, 10);
  return l;
}

// The last line of the output that holds text, without its time prefix.
std::string last_line_with(const std::string& out, const std::string& text) {
  const size_t at = out.rfind(text);
  if (at == std::string::npos)
    return "";
  const size_t start = out.rfind('\n', at) == std::string::npos ? 0 : out.rfind('\n', at) + 1;
  std::string line = out.substr(start, out.find('\n', at) - start);
  if (!line.empty() && line[0] == '[' && line.find("] ") != std::string::npos)
    line = line.substr(line.find("] ") + 2);
  return line;
}

// ---- the recording read back ------------------------------------------------

struct RecordingCheck {
  int files = 0;
  long pictures = 0;
  long lost = 0;        // numbers missing between consecutive pictures
  long lost_start = 0;  // of them, those of the recording's first second
  long misordered = 0;  // repeated or backward numbers, unreadable barcodes
  int width = 0, height = 0;
  // Luma PSNR in dB: of all pictures' mean squared error, and of the worst
  // picture; 0 when not measured.
  double psnr = 0, psnr_min = 0;
  std::string errors;  // what ffmpeg said
};

// The squared error of a decoded luma plane against the picture the board
// put into capture output A for that frame number: the source's picture at
// the input size (an interlaced input's fields woven into frames, as the
// channel asks for them by default).
double squared_error(SimSource& source, SimPicture& pic, int frame, const std::vector<uint8_t>& luma) {
  source.render(pic, uint32_t(frame));
  double sum = 0;
  for (size_t i = 0; i < luma.size() && i < pic.y.size(); i++) {
    const double d = double(luma[i]) - double(pic.y[i]);
    sum += d * d;
  }
  return sum;
}

double psnr_db(double squared_error, double samples) {
  const double mse = samples > 0 ? squared_error / samples : 0;
  return mse <= 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

bool probe_size(const std::string& file, int* w, int* h) {
  const std::string out = file + ".probe";
  const pid_t p = spawn({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries", "stream=width,height",
                         "-of", "csv=p=0:s=x", file},
                        open_out(out));
  const bool ok = p > 0 && exited_ok(wait_status(p)) && std::sscanf(file_text(out).c_str(), "%dx%d", w, h) == 2;
  std::remove(out.c_str());
  return ok && *w > 0 && *h > 0;
}

// The pictures of a second of the format ("1080p30" 30, "1080i60" 30 frames, "720p60" 60).
int pictures_per_second(const std::string& format) {
  const size_t at = format.find_first_of("pi");
  const int rate = at == std::string::npos ? 0 : std::atoi(format.c_str() + at + 1);
  if (rate <= 0)
    return 30;
  return format[at] == 'i' ? rate / 2 : rate;
}

// Decodes every file (each picture once, as it is in the file) through a
// pipe, reads each picture's barcode and compares it with the source.
// start_span: the frame numbers of the recording's first second.
RecordingCheck check_recording(const std::vector<std::string>& files, const Options& opt, int start_span) {
  RecordingCheck r;
  r.files = int(files.size());
  std::unique_ptr<SimSource> source;
  if (opt.source == "pattern" || opt.source == "moving") {
    std::string err;
    source = sim_source_create(opt.source, err);
  }
  SimPicture pic;
  std::vector<uint8_t> frame, chroma;
  double error_sum = 0, samples = 0;
  int previous = -1, first = -1;
  for (const std::string& file : files) {
    if (!probe_size(file, &r.width, &r.height)) {
      r.errors += file + ": ffprobe found no video\n";
      continue;
    }
    pic.resize(r.width, r.height);
    frame.resize(size_t(r.width) * size_t(r.height));
    chroma.resize(size_t((r.width + 1) / 2) * size_t((r.height + 1) / 2) * 2);
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
      break;
    const std::string err = file + ".decode.txt";
    // The decoder's own planes (a conversion to grey would stretch the
    // studio-range luma); each picture once, as it is in the file, on the
    // recording's own 90 kHz clock.
    const pid_t p = spawn({"ffmpeg", "-v", "error", "-i", file, "-fps_mode", "passthrough", "-enc_time_base",
                           "1/90000", "-f", "rawvideo", "-pix_fmt", "yuv420p", "-"},
                          fds[1], err);
    FILE* in = fdopen(fds[0], "rb");
    if (in == nullptr)
      close(fds[0]);
    while (in && std::fread(frame.data(), 1, frame.size(), in) == frame.size() &&
           std::fread(chroma.data(), 1, chroma.size(), in) == chroma.size()) {
      r.pictures++;
      const int code = sim_barcode_read(frame.data(), r.width, r.height, r.width).value;
      if (code < 0) {
        r.misordered++;
        continue;
      }
      if (previous >= 0) {
        const int step = int(int16_t(uint16_t(code - previous)));
        if (step < 1)
          r.misordered++;
        else
          r.lost += step - 1;
        if (step > 1 && int(int16_t(uint16_t(previous - first))) + 1 < start_span)
          r.lost_start += std::min(step - 1, start_span - 1 - int(int16_t(uint16_t(previous - first))));
      } else {
        first = code;
      }
      previous = code;
      if (source) {
        const double e = squared_error(*source, pic, code, frame);
        error_sum += e;
        samples += double(frame.size());
        const double db = psnr_db(e, double(frame.size()));
        r.psnr_min = r.psnr_min == 0 ? db : std::min(r.psnr_min, db);
      }
    }
    if (in)
      std::fclose(in);
    if (p < 0 || !exited_ok(wait_status(p)))
      r.errors += file + ": ffmpeg failed\n";
    r.errors += file_text(err);
    std::remove(err.c_str());
  }
  r.psnr = samples > 0 ? psnr_db(error_sum, samples) : 0;
  return r;
}

// ---- one format ---------------------------------------------------------------

struct Result {
  std::string format;
  int neighbours = 0, others = 0;
  std::string other_cpus;  // where the others ran
  bool ok = false;
  std::string error;
  std::string load_before, load_after;
  ProgramLosses program;
  RecordingCheck recording;
  CpuUse cpu;
  std::string encoder_line, x264_line, stop_line;
  double mount_s = -1;        // from the program's start to the card's mount
  double first_bytes_s = -1;  // from the recording's start (at the mount) to its first picture on the card
  // The program's scheduling group and its weight, as the host says; the
  // same without the group's name.
  std::string group, group_kind;
  std::string priority_line;  // what the program said of its priority
};

// The scheduling group of process pid and its weight into r.
void note_group(pid_t pid, Result& r) {
  const SchedGroup g = sched_group_find("", pid);
  if (g.kind == SchedGroupKind::kNone) {
    r.group = r.group_kind = "none (the host does not group processes for the scheduler)";
    return;
  }
  std::string weight_text;
  long weight = 0;
  if (sched_group_weight(g, &weight) == 0) {
    weight_text = ", weight " + std::to_string(weight);
    for (int nice = -20; nice <= 19; nice++)
      if (sched_nice_weight(nice) == weight)
        weight_text += " (nice " + std::to_string(nice) + ")";
  }
  const std::string whose = g.own ? " (its own)" : " (shared)";
  r.group = sched_group_text(g) + whose + weight_text;
  r.group_kind = (g.kind == SchedGroupKind::kSession ? "a session group" : "a control group") + whose + weight_text;
}

Result run_format(const Options& opt, const std::string& format) {
  Result r;
  r.format = format;
  r.neighbours = opt.neighbours;
  r.others = opt.others;
  BenchBoard board(opt, format);
  if (!board.ok()) {
    r.error = "no board";
    return r;
  }
  r.mount_s = board.boot();
  if (r.mount_s < 0) {
    r.error = "the program did not start:\n" + board.output();
    return r;
  }
  note_group(board.pid(), r);
  // The recording starts as soon as the card is mounted, as one started at power-on does.
  const size_t from = board.output().size();
  const double start = mono_s();
  if (board.ctl("stream 13 1") != "ok" || !board.wait_for("record starting main loop", from, 30)) {
    r.error = "the recording did not start:\n" + board.output().substr(from);
    return r;
  }
  const double first = board.wait_first_bytes(30);
  r.first_bytes_s = first < 0 ? -1 : first - start;
  std::string losses;
  {
    std::vector<std::string> busy_cpus(size_t(opt.neighbours), opt.cpus);
    for (const std::string& c : other_cpus(opt.cpus, opt.others)) {
      busy_cpus.push_back(c);
      r.other_cpus += (r.other_cpus.empty() ? "" : ",") + c;
    }
    const Neighbours busy(busy_cpus, opt.seconds);
    r.load_before = load_average();
    const CpuSample a = cpu_sample(board.pid());
    sleep_s(opt.seconds);
    const CpuSample b = cpu_sample(board.pid());
    r.load_after = load_average();
    r.cpu = cpu_use(a, b);
    losses = board.ctl("losses");
  }

  const size_t stop_from = board.output().size();
  if (board.ctl("stream 13 0") != "ok" || !board.wait_for("record files closed", stop_from, 60) ||
      !board.wait_for("safe to remove", stop_from, 60)) {
    r.error = "the recording did not stop:\n" + board.output().substr(stop_from);
    return r;
  }
  const int st = board.stop_program(SIGTERM);
  if (!exited_ok(st))
    r.error = "the program did not end cleanly (status " + std::to_string(st) + ")";
  const std::string out = board.output();
  r.program = program_losses(losses, out);
  r.encoder_line = last_line_with(out, "h264enc ");
  r.x264_line = last_line_with(out, "[h264enc] libx264");
  r.stop_line = last_line_with(out, "videoA: stopped");
  r.priority_line = last_line_with(out, "priority: ");
  r.recording = check_recording(board.recordings(), opt, pictures_per_second(format));
  r.ok = r.error.empty();
  if (opt.keep)
    std::printf("(board kept: %s)\n", board.root().c_str());
  return r;
}

void print_result(const Result& r, const Options& opt) {
  const std::string where = r.other_cpus.empty() ? "(none free)" : r.other_cpus;
  const std::string others = r.others ? ", " + std::to_string(r.others) + " busy on CPUs " + where : "";
  std::printf("\nrealtime/%s: %d s recording on CPUs %s with %d busy neighbour(s)%s%s, load average %s before, %s "
              "after\n",
              r.format.c_str(), opt.seconds, opt.cpus.c_str(), r.neighbours, others.c_str(),
              opt.nice_set ? (", program at nice " + std::to_string(opt.nice)).c_str() : "", r.load_before.c_str(),
              r.load_after.c_str());
  if (!r.error.empty())
    std::printf("  ERROR: %s\n", r.error.c_str());
  std::printf("  group:         %s\n", r.group.c_str());
  if (!r.priority_line.empty())
    std::printf("                 %s\n", r.priority_line.c_str());
  std::printf("  encoder:       %s\n", r.encoder_line.c_str());
  if (!r.x264_line.empty())
    std::printf("                 %s\n", r.x264_line.c_str());
  std::printf("                 %s\n", r.stop_line.c_str());
  std::printf("  start-up:      card mounted %.3f s after the program started; first picture on the card %.3f s "
              "after the recording was started at the mount\n",
              r.mount_s, r.first_bytes_s);
  std::printf("  frames lost:   %llu by the program's count (capture %llu, board %llu, encoder %llu, reader %llu); "
              "%ld missing from the recording's barcodes, %ld of them in its first second (%ld pictures in %d "
              "file(s), %ld out of order or unreadable)\n",
              r.program.total(), r.program.capture, r.program.board, r.program.encoder, r.program.reader,
              r.recording.lost, r.recording.lost_start, r.recording.pictures, r.recording.files,
              r.recording.misordered);
  std::printf("  CPU:           %.3f s per second for the whole process;", r.cpu.seconds_per_second);
  for (size_t k = 0; k < r.cpu.threads.size() && k < 5; k++)
    std::printf(" %s %.3f", r.cpu.threads[k].first.c_str(), r.cpu.threads[k].second);
  std::printf("\n");
  if (r.recording.psnr > 0)
    std::printf("  quality:       luma PSNR %.2f dB over all pictures, %.2f dB the worst picture (%dx%d)\n",
                r.recording.psnr, r.recording.psnr_min, r.recording.width, r.recording.height);
  if (!r.recording.errors.empty())
    std::printf("  decoder said:  %s\n", r.recording.errors.c_str());
  std::fflush(stdout);
}

bool parse_options(int argc, char** argv, Options& opt) {
  for (int i = 1; i < argc; i++) {
    const std::string a = argv[i];
    const auto value = [&](const char* key) -> const char* {
      const size_t n = std::strlen(key);
      return a.compare(0, n, key) == 0 ? a.c_str() + n : nullptr;
    };
    if (const char* v = value("--seconds=")) {
      opt.seconds = std::atoi(v);
      if (opt.seconds <= 0)
        return false;
    } else if (const char* v = value("--formats=")) {
      opt.formats = split(v, ',');
    } else if (const char* v = value("--cpus=")) {
      opt.cpus = v;
      cpu_set_t set;
      if (!parse_cpus(opt.cpus, &set))
        return false;
    } else if (const char* v = value("--source=")) {
      opt.source = v;
    } else if (const char* v = value("--neighbours=")) {
      opt.neighbours = std::atoi(v);
      if (opt.neighbours < 0 || opt.neighbours > 64)
        return false;
    } else if (const char* v = value("--others=")) {
      opt.others = std::atoi(v);
      if (opt.others < 0 || opt.others > 64)
        return false;
    } else if (a == "--table") {
      opt.table_runs = 3;
    } else if (const char* v = value("--table=")) {
      opt.table_runs = std::atoi(v);
      if (opt.table_runs < 1 || opt.table_runs > 100)
        return false;
    } else if (const char* v = value("--nice=")) {
      opt.nice = std::atoi(v);
      opt.nice_set = true;
      if (opt.nice < -20 || opt.nice > 19)
        return false;
    } else if (const char* v = value("--benchmark_filter=")) {
      opt.filter = v;
    } else if (a == "--keep") {
      opt.keep = true;
    } else if (a.rfind("--benchmark_", 0) != 0) {
      // The other benchmarks' flags (scripts/bench.sh passes its arguments to all) are not ours.
      return false;
    }
  }
  return true;
}

// ---- the whole table ------------------------------------------------------------

// The rows: busy neighbours on the program's CPUs, busy processes on others.
constexpr int kTableNeighbours[] = {2, 4, 6};
constexpr int kTableOthers[] = {0, 4};

// One run in a cell of the table: the program's count, and where the
// recording's barcodes say otherwise, what they say.
std::string run_text(const Result& r) {
  if (!r.ok)
    return "failed";
  std::string text = std::to_string(r.program.total());
  std::string more;
  if (r.recording.lost != long(r.program.total()))
    more += "barcodes " + std::to_string(r.recording.lost);
  if (r.recording.lost_start != 0)
    more += (more.empty() ? "" : ", ") + std::to_string(r.recording.lost_start) + " at the start";
  if (r.recording.files != 1)
    more += (more.empty() ? "" : ", ") + std::to_string(r.recording.files) + " files";
  return more.empty() ? text : text + " (" + more + ")";
}

// Every row, every format, runs times (the runs outermost, so that a change
// of the host's load falls on every cell alike), then the summary. The
// number of runs that failed.
int run_table(const Options& opt, const std::vector<std::string>& formats) {
  std::map<std::string, std::vector<std::string>> cells;  // "n/o/format": one text per run
  std::map<std::string, std::pair<double, double>> cpu;   // format: lowest, highest CPU s/s
  std::string group, others_where;
  int failed = 0;
  for (int run = 0; run < opt.table_runs; run++)
    for (const int n : kTableNeighbours)
      for (const int o : kTableOthers)
        for (const std::string& f : formats) {
          Options one = opt;
          one.neighbours = n;
          one.others = o;
          const Result r = run_format(one, f);
          print_result(r, one);
          failed += r.ok ? 0 : 1;
          cells[std::to_string(n) + "/" + std::to_string(o) + "/" + f].push_back(run_text(r));
          if (group.empty())
            group = r.group_kind;
          if (o != 0 && !r.other_cpus.empty())
            others_where = r.other_cpus;
          if (r.ok) {
            auto [it, fresh] = cpu.try_emplace(f, r.cpu.seconds_per_second, r.cpu.seconds_per_second);
            it->second.first = std::min(it->second.first, r.cpu.seconds_per_second);
            it->second.second = std::max(it->second.second, r.cpu.seconds_per_second);
          }
        }
  std::printf("\nPictures lost in %d s recordings on CPUs %s, %d run(s) each: the program's count, with the "
              "recording's barcodes where they differ, those of its first second and the files when not one. "
              "The program's scheduling group: %s\n\n| busy neighbours on CPUs %s | busy on other CPUs |",
              opt.seconds, opt.cpus.c_str(), opt.table_runs, group.c_str(), opt.cpus.c_str());
  for (const std::string& f : formats)
    std::printf(" %s |", f.c_str());
  std::printf("\n|---|---|");
  for (size_t k = 0; k < formats.size(); k++)
    std::printf("---|");
  std::printf("\n");
  for (const int n : kTableNeighbours)
    for (const int o : kTableOthers) {
      std::printf("| %d | %s |", n, o == 0 ? "0" : (std::to_string(o) + " (CPUs " + others_where + ")").c_str());
      for (const std::string& f : formats) {
        std::string cell;
        for (const std::string& t : cells[std::to_string(n) + "/" + std::to_string(o) + "/" + f])
          cell += (cell.empty() ? "" : ", ") + t;
        std::printf(" %s |", cell.c_str());
      }
      std::printf("\n");
    }
  std::printf("\nCPU of the program while it recorded, seconds per second:");
  for (const std::string& f : formats)
    if (cpu.count(f))
      std::printf(" %s %.2f-%.2f;", f.c_str(), cpu[f].first, cpu[f].second);
  std::printf("\n");
  std::fflush(stdout);
  return failed;
}

}  // namespace

int main(int argc, char** argv) {
  dvr_register();
  Options opt;
  if (!parse_options(argc, argv, opt)) {
    std::fprintf(stderr,
                 "usage: bench_realtime [--seconds=60] [--formats=1080p30,1080i60,720p60] [--cpus=LIST]\n"
                 "                      [--neighbours=N] [--others=N] [--table[=RUNS]] [--nice=N]\n"
                 "                      [--source=pattern] [--keep] [--benchmark_filter=REGEX]\n");
    return 2;
  }
  std::vector<std::string> formats;
  try {
    const std::regex filter(opt.filter.empty() ? "." : opt.filter);
    for (const std::string& f : opt.formats)
      if (std::regex_search("realtime/" + f, filter))
        formats.push_back(f);
  } catch (const std::regex_error&) {
    std::fprintf(stderr, "bench_realtime: bad filter \"%s\"\n", opt.filter.c_str());
    return 2;
  }
  if (formats.empty())
    return 0;
  if (opt.cpus.empty())
    opt.cpus = own_cpus();
  if (opt.cpus.empty()) {
    std::fprintf(stderr, "bench_realtime: cannot read this process's CPUs; give --cpus=LIST\n");
    return 2;
  }
  std::printf("Recording in real time: d7206 on CPUs %s, %d s per format, source \"%s\" (%ld cores on the host)\n",
              opt.cpus.c_str(), opt.seconds, opt.source.c_str(), sysconf(_SC_NPROCESSORS_ONLN));
  std::fflush(stdout);
  if (opt.table_runs > 0)
    return run_table(opt, formats) ? 1 : 0;
  int failed = 0;
  for (const std::string& f : formats) {
    const Result r = run_format(opt, f);
    print_result(r, opt);
    failed += r.ok ? 0 : 1;
  }
  return failed ? 1 : 0;
}
