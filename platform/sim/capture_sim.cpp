// Installation, signal and source control, fault switches and the control
// channel words of the simulated capture hardware.
#include "platform/sim/capture_sim.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sstream>

#include "platform/sim/board_root.h"
#include "platform/sim/board_settings.h"
#include "platform/sim/capture_state.h"
#include "platform/sim/control.h"
#include "platform/sim/dev_sim.h"
#include "platform/sim/picture.h"

namespace capsim {

// The board is created on first use and never freed.
Board& board() {
  // Never destroyed: the producer thread may still run while the process exits.
  static Board* b = new Board;
  return *b;
}

// Pending devices are taken while the lock is still held, then each notify call runs after the
// unlock, so no notify happens under the board lock. Does nothing if the lock is not owned.
void BoardLock::release() {
  if (!lock_.owns_lock())
    return;
  std::vector<std::shared_ptr<SimDevice>> pending;
  pending.swap(b_.notify_pending);
  lock_.unlock();
  for (auto& d : pending)
    d->notify();
}

// Same as release, but the lock is taken again afterwards, for a caller like the producer loop
// that keeps it. When nothing is pending, the lock is never dropped at all.
void BoardLock::flush() {
  if (!lock_.owns_lock() || b_.notify_pending.empty())
    return;
  std::vector<std::shared_ptr<SimDevice>> pending;
  pending.swap(b_.notify_pending);
  lock_.unlock();
  for (auto& d : pending)
    d->notify();
  lock_.lock();
}

// Queues a device for notification at most once per flush, found by a linear scan. A null device
// is ignored.
void mark_notify(Board& b, const std::shared_ptr<SimDevice>& dev) {
  if (!dev)
    return;
  for (const auto& d : b.notify_pending)
    if (d == dev)
      return;
  b.notify_pending.push_back(dev);
}

namespace {

const char* const kSubdevPaths[kSubCount] = {"/dev/v4l-subdev0", "/dev/v4l-subdev1", "/dev/v4l-subdev2",
                                             "/dev/v4l-subdev3"};
const char* const kVideoPaths[2] = {"/dev/video0", "/dev/video1"};

// Output 0 starts at progressive 1920x1080 UYVY with pitch 3840 and 4147200 bytes, and output 1 at
// 640x480 with pitch 1280. Both pitches are already multiples of 32.
void node_defaults(CaptureNode& n, int output) {
  n = CaptureNode{};
  n.output = output;
  n.fmt.width = output ? 640 : 1920;
  n.fmt.height = output ? 480 : 1080;
  n.fmt.pixelformat = V4L2_PIX_FMT_UYVY;
  n.fmt.field = V4L2_FIELD_NONE;
  n.fmt.bytesperline = n.fmt.width * 2;
  n.fmt.sizeimage = n.fmt.bytesperline * n.fmt.height;
  n.fmt.colorspace = V4L2_COLORSPACE_SMPTE170M;
}

}  // namespace
}  // namespace capsim

using namespace capsim;

// A file source named without a leading '/' lies in the board's "sim/" folder.
static std::string source_name(const char* source) {
  // A null or empty name gives "moving". "y4m:clip.y4m" becomes "y4m:" followed by
  // board_sim_path("clip.y4m"), while "y4m:/abs" and a bare "y4m:" stay as they are.
  std::string s = source && *source ? source : "moving";
  if (s.rfind("y4m:", 0) == 0 && s.size() > 4 && s[4] != '/')
    s = "y4m:" + board_sim_path(s.substr(4));
  return s;
}

// Chip, format and source are all checked and created before anything is torn down, so a bad
// argument leaves the running board as it was. State is then reset under the lock, devices are
// registered after it is released, and the producer starts last.
int sim_capture_install_with(const char* chip_in, const char* format_in, const char* source_in) {
  const std::string chip = chip_in && *chip_in ? chip_in : "adv7842";
  const std::string format = format_in && *format_in ? format_in : "1080p30";
  const std::string source = source_name(source_in);
  if (chip != "adv7842" && chip != "tp2825") {
    std::fprintf(stderr, "capture sim: unknown input chip \"%s\"\n", chip.c_str());
    return -1;
  }
  const bool ahd = chip == "tp2825";
  InputFormat f;
  if (format_lookup(format, ahd, f) != 0) {
    std::fprintf(stderr, "capture sim: unknown input format \"%s\" for %s\n", format.c_str(), chip.c_str());
    return -1;
  }
  std::string err;
  std::shared_ptr<SimSource> src = sim_source_create(source, err);
  if (!src) {
    std::fprintf(stderr, "capture sim: %s\n", err.c_str());
    return -1;
  }
  // Stops the producer thread before the board state it reads is reset.
  sim_capture_uninstall();
  Board& b = board();
  {
    BoardLock guard(b);
    b.ahd = ahd;
    b.chip_name = ahd ? "tp2825 1-0044" : "adv7842 1-0020";
    b.i2c_addr = ahd ? kTp2825I2cAddr : kAdv7842I2cAddr;
    b.format = f;
    b.signal = true;
    b.source = src;
    b.source_name = source;
    // Every fault switch starts cleared, as does the statistics record.
    b.hidden_entity.clear();
    b.stop_frames = b.black = false;
    b.early = b.lose_slices = b.bad_buffer = 0;
    b.fail_rules.clear();
    b.stats = SimCaptureStats{};
    decoder_reset(b);
    media_graph_build(b);
    node_defaults(b.nodes[0], 0);
    node_defaults(b.nodes[1], 1);
    b.media = make_media_device();
    for (int i = 0; i < kSubCount; i++)
      b.subdevs[i] = make_subdev(i);
    for (int o = 0; o < 2; o++)
      b.videos[o] = make_video_node(o);
    b.installed = true;
  }
  // Registration happens outside the board lock.
  dev_register("/dev/media0", b.media);
  for (int i = 0; i < kSubCount; i++)
    dev_register(kSubdevPaths[i], b.subdevs[i]);
  for (int o = 0; o < 2; o++)
    dev_register(kVideoPaths[o], b.videos[o]);
  producer_start(b);
  return 0;
}

// Missing settings fall back to the same defaults as sim_capture_install_with. An "off" signal is
// applied after installation, so it raises a source change.
int sim_capture_install() {
  const std::string chip = board_setting("chip", "adv7842");
  const std::string format = board_setting("format", "1080p30");
  const std::string source = board_setting("source", "moving");
  if (sim_capture_install_with(chip.c_str(), format.c_str(), source.c_str()) != 0)
    return -1;
  if (board_setting("signal", "on") == "off")
    sim_capture_set_signal(false);
  return 0;
}

// The producer is stopped even if nothing is installed. Device paths are unregistered only on the
// call that found the board installed.
void sim_capture_uninstall() {
  Board& b = board();
  producer_stop(b);
  bool was;
  {
    BoardLock guard(b);
    was = b.installed;
    b.installed = false;
  }
  if (!was)
    return;
  dev_unregister("/dev/media0");
  for (const char* p : kSubdevPaths)
    dev_unregister(p);
  for (const char* p : kVideoPaths)
    dev_unregister(p);
}

void sim_capture_set_signal(bool on) {
  Board& b = board();
  BoardLock guard(b);
  // Setting the signal to its current value raises no event.
  if (b.signal == on)
    return;
  b.signal = on;
  raise_source_change(b);
}

bool sim_capture_signal() {
  Board& b = board();
  BoardLock guard(b);
  return b.signal;
}

// The format name is not compared, so switching between two names with identical timings raises no
// source change. The new record, name included, is stored either way.
static void set_input_format(Board& b, const InputFormat& f) {
  const bool changed = std::memcmp(&f.bt, &b.format.bt, sizeof(f.bt)) != 0 || f.interval_num != b.format.interval_num ||
                       f.interval_den != b.format.interval_den || f.kind != b.format.kind || f.std != b.format.std ||
                       f.signal_type != b.format.signal_type;
  b.format = f;
  if (changed)
    raise_source_change(b);
}

int sim_capture_set_format(const char* name) {
  Board& b = board();
  BoardLock guard(b);
  InputFormat f;
  // Names are looked up for the installed chip's kind.
  if (!name || format_lookup(name, b.ahd, f) != 0)
    return -1;
  set_input_format(b, f);
  return 0;
}

int sim_capture_set_timings(const v4l2_bt_timings& bt, uint32_t interval_num, uint32_t interval_den) {
  // Timings must lie in the same 32..4096 by 16..4096 range adjust_format allows, and neither
  // interval term may be zero.
  if (bt.width < 32 || bt.height < 16 || bt.width > 4096 || bt.height > 4096 || !interval_num || !interval_den)
    return -1;
  Board& b = board();
  BoardLock guard(b);
  InputFormat f;
  f.name = "custom";
  f.bt = bt;
  f.interval_num = interval_num;
  f.interval_den = interval_den;
  // The kind and signal type follow the installed chip.
  f.kind = b.ahd ? InputKind::kAhd : InputKind::kDigital;
  f.signal_type = b.ahd ? kSignalTypeAhd : 0;
  set_input_format(b, f);
  return 0;
}

std::string sim_capture_format() {
  Board& b = board();
  BoardLock guard(b);
  return b.format.name;
}

// The source is created before the lock is taken. On failure the current source stays in place,
// and the error is printed and also copied to why when given. The producer repaints once it sees
// the source pointer change.
int sim_capture_set_source(const char* source_in, std::string* why) {
  std::string err;
  const std::string source = source_name(source_in);
  std::shared_ptr<SimSource> src = sim_source_create(source, err);
  if (!src) {
    std::fprintf(stderr, "capture sim: %s\n", err.c_str());
    if (why)
      *why = err;
    return -1;
  }
  Board& b = board();
  BoardLock guard(b);
  b.source = src;
  b.source_name = source;
  return 0;
}

// notify_all wakes the producer and blocked DQBUF callers so a new switch applies without waiting
// out their timeouts. kMissingEntity returns before that, having changed nothing.
int sim_capture_fault(SimCaptureFault fault, int arg) {
  Board& b = board();
  BoardLock guard(b);
  switch (fault) {
    case SimCaptureFault::kNone:
      // Clearing resets every fault switch and rule but leaves the signal, format and source as
      // they are.
      b.stop_frames = b.black = false;
      b.early = b.lose_slices = b.bad_buffer = 0;
      b.fail_rules.clear();
      b.hidden_entity.clear();
      break;
    case SimCaptureFault::kStopFrames:
      b.stop_frames = arg != 0;
      break;
    case SimCaptureFault::kBlackFrames:
      b.black = arg != 0;
      break;
    case SimCaptureFault::kEarlyFrames:
      // A negative count becomes 0.
      b.early = std::max(0, arg);
      break;
    case SimCaptureFault::kSourceChange:
      raise_source_change(b);
      break;
    case SimCaptureFault::kMissingEntity:
      return -1;  // needs a name: sim_capture_fault_entity
    case SimCaptureFault::kLoseSlice:
      b.lose_slices = std::max(0, arg);
      break;
    case SimCaptureFault::kBadBuffer:
      // Only the three kinds DQBUF acts on are accepted.
      if (arg < 1 || arg > 3)
        return -1;
      b.bad_buffer = arg;
      break;
  }
  b.cv.notify_all();
  return 0;
}

void sim_capture_fault_entity(const char* name) {
  Board& b = board();
  BoardLock guard(b);
  b.hidden_entity = name ? name : "";
}

// Any rule already set for the same request and path is replaced, and a count of 0 only removes
// it.
void sim_capture_fail_request(unsigned long request, int err, int count, const char* path) {
  Board& b = board();
  BoardLock guard(b);
  const std::string p = path ? path : "";
  for (auto it = b.fail_rules.begin(); it != b.fail_rules.end(); ++it) {
    if (it->request == request && it->path == p) {
      b.fail_rules.erase(it);
      break;
    }
  }
  if (count != 0)
    b.fail_rules.push_back(FailRule{request, err, count, p});
}

void sim_capture_raise_decoder_event(uint32_t type) {
  Board& b = board();
  BoardLock guard(b);
  // A source-change event goes through raise_source_change, the same path a signal or format
  // change takes. Other types are raised plainly on the decoder subdevice.
  if (type == kDecoderEventSourceChange)
    raise_source_change(b);
  else
    raise_event(b, kSubDecoder, type, 0, nullptr, 0, false);
}

namespace {

const char kFaultUsage[] =
    "usage: fault stop|resume|black|unblack|srcchange|clear | fault early N | fault loseslice N |"
    " fault badbuf 1|2|3 | fault missing ENTITY | fault fail QBUF|DQBUF|STREAMON|STREAMOFF|S_FMT|REQBUFS"
    " [COUNT|always]";

int refuse(std::string& reply, const std::string& why) {
  reply = why;
  return -1;
}

int done(std::string& reply) {
  reply = "ok";
  return 0;
}

// The input format names this board's chip takes.
std::string known_formats() {
  Board& b = board();
  BoardLock guard(b);
  return format_names(b.ahd);
}

// "fault fail REQUEST [COUNT|always]": the next COUNT calls (1 without a
// count) of the request fail with EIO.
int fault_fail(const std::vector<std::string>& w, std::string& reply) {
  static const struct {
    const char* name;
    unsigned long request;
  } requests[] = {{"QBUF", VIDIOC_QBUF},           {"DQBUF", VIDIOC_DQBUF}, {"STREAMON", VIDIOC_STREAMON},
                  {"STREAMOFF", VIDIOC_STREAMOFF}, {"S_FMT", VIDIOC_S_FMT}, {"REQBUFS", VIDIOC_REQBUFS}};
  // Three words, or four with a count.
  if (w.size() < 3 || w.size() > 4)
    return refuse(reply, kFaultUsage);
  int count = 1;
  // On a bad count, sim_control_count has already written the reply.
  if (w.size() == 4 && sim_control_count(w[3], true, count, reply) != 0)
    return -1;
  for (const auto& r : requests) {
    if (w[2] == r.name) {
      sim_capture_fail_request(r.request, EIO, count, "");
      return done(reply);
    }
  }
  return refuse(reply, "unknown request: " + w[2]);
}

int fault_control(const std::vector<std::string>& w, std::string& reply) {
  static const struct {
    const char* word;
    SimCaptureFault fault;
    int arg;
  } simple[] = {{"stop", SimCaptureFault::kStopFrames, 1},       {"resume", SimCaptureFault::kStopFrames, 0},
                {"black", SimCaptureFault::kBlackFrames, 1},     {"unblack", SimCaptureFault::kBlackFrames, 0},
                {"srcchange", SimCaptureFault::kSourceChange, 1}, {"clear", SimCaptureFault::kNone, 0}};
  if (w.size() < 2)
    return refuse(reply, kFaultUsage);
  const std::string& what = w[1];
  // These words take no argument, so any extra word is refused.
  for (const auto& f : simple) {
    if (what != f.word)
      continue;
    if (w.size() != 2)
      return refuse(reply, kFaultUsage);
    sim_capture_fault(f.fault, f.arg);
    return done(reply);
  }
  // Both take one count, parsed with the flag false where "fault fail" passes true.
  if (what == "early" || what == "loseslice") {
    int n = 0;
    if (w.size() != 3)
      return refuse(reply, kFaultUsage);
    if (sim_control_count(w[2], false, n, reply) != 0)
      return -1;
    sim_capture_fault(what == "early" ? SimCaptureFault::kEarlyFrames : SimCaptureFault::kLoseSlice, n);
    return done(reply);
  }
  if (what == "badbuf") {
    int kind = 0;
    if (w.size() != 3)
      return refuse(reply, kFaultUsage);
    if (sim_control_number(w[2], 1, 3, kind, reply) != 0)
      return -1;
    sim_capture_fault(SimCaptureFault::kBadBuffer, kind);
    return done(reply);
  }
  if (what == "missing") {
    if (w.size() < 3)
      return refuse(reply, kFaultUsage);
    std::string name = w[2];  // entity names have spaces
    // Words were split on whitespace, so runs of spaces in a name come back as single spaces.
    for (size_t i = 3; i < w.size(); i++)
      name += " " + w[i];
    sim_capture_fault_entity(name.c_str());
    return done(reply);
  }
  if (what == "fail")
    return fault_fail(w, reply);
  return refuse(reply, kFaultUsage);
}

}  // namespace

int sim_capture_control(const std::vector<std::string>& w, std::string& reply) {
  reply.clear();
  // An empty word list falls through to the unknown-command reply.
  const std::string word = w.empty() ? "" : w[0];
  if (word == "fault")
    return fault_control(w, reply);
  if (word == "signal") {
    if (w.size() != 2 || (w[1] != "on" && w[1] != "off"))
      return refuse(reply, "usage: signal on|off");
    sim_capture_set_signal(w[1] == "on");
    return done(reply);
  }
  if (word == "format") {
    if (w.size() != 2)
      return refuse(reply, "usage: format NAME");
    if (sim_capture_set_format(w[1].c_str()) != 0)
      return refuse(reply, "unknown input format: " + w[1] + " (known: " + known_formats() + ")");
    return done(reply);
  }
  if (word == "source") {
    if (w.size() != 2)
      return refuse(reply, std::string("usage: source ") + kSimSourceNames);
    if (std::string why; sim_capture_set_source(w[1].c_str(), &why) != 0)
      return refuse(reply, why);
    return done(reply);
  }
  std::string line;
  // Echoes the words joined by single spaces.
  for (const auto& x : w)
    line += (line.empty() ? "" : " ") + x;
  return refuse(reply, "unknown capture command: " + line);
}

// Splits the line on whitespace and hands the words to sim_capture_control.
int sim_capture_ctl(const std::string& line, std::string& reply) {
  std::istringstream in(line);
  std::vector<std::string> words;
  for (std::string word; in >> word;)
    words.push_back(word);
  return sim_capture_control(words, reply);
}

SimCaptureStats sim_capture_stats() {
  Board& b = board();
  BoardLock guard(b);
  // Returns a copy taken under the lock.
  return b.stats;
}

// Reports whether any buffer of the output not held by the program (queued, being written or done)
// overlaps the byte range from addr up to addr + length. Example: a buffer at 4096 of 256 bytes
// overlaps a range starting at 4336 of 32 bytes, since 4336 < 4352. The output is masked with & 1,
// so any int picks node 0 or 1.
bool sim_capture_owns(int output, const void* addr, uint32_t length) {
  Board& b = board();
  BoardLock guard(b);
  const uintptr_t from = reinterpret_cast<uintptr_t>(addr), to = from + length;
  for (const CapBuffer& cb : b.nodes[output & 1].bufs)
    if (cb.state != BufState::kUser && cb.userptr < to && from < cb.userptr + cb.length)
      return true;
  return false;
}
