// Internal state of the simulated capture hardware, shared by its devices
// (media graph, decoder, front end, previewer, resizer, capture nodes) and
// the frame producer. One record, one lock.
#pragma once

#include <linux/media.h>
#include <linux/v4l2-subdev.h>
#include <linux/videodev2.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/dev.h"
#include "platform/sim/dev_sim.h"
#include "platform/sim/capture_sim.h"
#include "platform/sim/picture.h"
#include "platform/v4l2_board.h"

namespace capsim {

constexpr unsigned kV4lMajor = 81;
constexpr unsigned kSubdevMinorBase = 32;
constexpr unsigned kMediaMajor = 250;
constexpr int kMaxBuffers = 16;

enum class InputKind { kDigital, kAnalog, kAhd };

struct InputFormat {
  std::string name;
  v4l2_bt_timings bt{};
  uint32_t interval_num = 1, interval_den = 30;  // seconds per frame
  InputKind kind = InputKind::kDigital;
  v4l2_std_id std = 0;
  uint32_t signal_type = 0;  // AHD 1, TVI 2, CVI 3 (tp2825)
};
// Looks up an input format by name for the chip; 0 or -1.
int format_lookup(const std::string& name, bool ahd, InputFormat& out);
// The names format_lookup knows on a board of this kind, blank separated
// (on the tp2825 each may also carry the prefix "ahd", "tvi" or "cvi").
std::string format_names(bool ahd);
// The format of a tp2825 forced mode (preset AND 0x3F, 1-18); false for automatic or unknown.
bool format_of_preset(uint32_t mode, InputFormat& out);

// Events of one open sub-device file.
struct FileEvents {
  std::set<std::pair<uint32_t, uint32_t>> subs;  // (type, id)
  std::deque<v4l2_event> queue;
  uint32_t sequence = 0;
};

enum class BufState { kUser, kQueued, kActive, kDone };

struct CapBuffer {
  BufState state = BufState::kUser;
  unsigned long userptr = 0;
  uint32_t length = 0;
  v4l2_buffer done{};  // what DQBUF returns
};

struct CaptureNode {
  int output = 0;  // 0 A, 1 B
  v4l2_pix_format fmt{};
  std::vector<CapBuffer> bufs;
  std::deque<int> queued, done;
  bool streaming = false;
  bool active = false;     // the producer is writing one of its buffers
  uint32_t sequence = 0;
  uint32_t next_field = 0;  // ALTERNATE: parity of the next field
};

struct MediaEntity {
  media_entity_desc desc{};
  std::vector<uint32_t> pad_flags;
};

struct MediaLink {
  uint32_t src_entity, src_pad, sink_entity, sink_pad;
  uint32_t flags;
};

enum SubdevIndex { kSubDecoder = 0, kSubCcdc = 1, kSubPrev = 2, kSubRsz = 3, kSubCount = 4 };

struct FailRule {
  unsigned long request;
  int err;
  int count;  // -1 forever
  std::string path;
};

struct Control {
  int32_t min, max, step, def, value;
  const char* name;
};

struct Board {
  std::mutex lock;
  std::condition_variable cv;  // producer wake-ups, buffer returns
  bool installed = false;

  // Chip and signal.
  bool ahd = false;
  std::string chip_name;
  uint8_t i2c_addr = kAdv7842I2cAddr;
  InputFormat format;
  bool signal = true;
  std::shared_ptr<SimSource> source;
  std::string source_name;

  // Decoder model.
  uint32_t input = 0;
  v4l2_std_id std = V4L2_STD_525_60;
  v4l2_dv_timings set_timings{};
  uint32_t preset = 0;
  std::map<uint32_t, uint8_t> regs;
  std::map<uint32_t, Control> controls;

  // Media graph.
  std::vector<MediaEntity> entities;
  std::vector<MediaLink> links;
  std::string hidden_entity;

  // Sub-device pad formats and configurations.
  std::vector<v4l2_mbus_framefmt> pads[kSubCount];
  prv_continuous_config prv{};
  int prv_defaults_set = 0;   // modules set to their defaults
  rsz_continuous_config rsz{};

  CaptureNode nodes[2];

  // Open sub-device files with their events, per sub-device.
  std::set<FileEvents*> event_files[kSubCount];
  std::shared_ptr<SimDevice> subdevs[kSubCount];
  std::shared_ptr<SimDevice> videos[2];
  std::shared_ptr<SimDevice> media;

  // Faults.
  bool stop_frames = false;
  bool black = false;
  int early = 0;
  int lose_slices = 0;
  int bad_buffer = 0;
  std::vector<FailRule> fail_rules;

  SimCaptureStats stats{};

  // Devices to wake once the lock is released (never notify under the lock).
  std::vector<std::shared_ptr<SimDevice>> notify_pending;

  // Producer.
  std::thread producer;
  bool quit = false;
};

Board& board();

// Holds the board's lock; on release wakes the devices marked meanwhile.
class BoardLock {
public:
  explicit BoardLock(Board& b) : b_(b), lock_(b.lock) {}
  ~BoardLock() { release(); }
  void release();
  // Wakes the devices marked so far (briefly releasing the lock).
  void flush();
  std::unique_lock<std::mutex>& lock() { return lock_; }

private:
  Board& b_;
  std::unique_lock<std::mutex> lock_;
};
void mark_notify(Board& b, const std::shared_ptr<SimDevice>& dev);

// All below take the board's lock held by the caller.
bool input_has_signal(Board& b, uint32_t input);
bool input_is_digital(Board& b, uint32_t input);
uint32_t input_count(Board& b);
// Queues an event on every open file of the sub-device subscribed to (type, id any when match_id false).
void raise_event(Board& b, int subdev, uint32_t type, uint32_t id, const void* data, size_t len, bool match_id);
void raise_source_change(Board& b);
// Whether the request must fail now (errno set); consumes one count.
bool fail_check(Board& b, const std::string& path, unsigned long request);
// Whether the links decoder -> front end -> previewer -> resizer -> node are enabled.
bool chain_enabled(Board& b, int output);

// Requests of the decoder model, answered on the decoder sub-device and
// forwarded by the capture nodes. Returns 0, -1 with errno, or 1 when the
// request is not a decoder request.
int decoder_ioctl(Board& b, unsigned long request, void* arg);

// Devices.
std::shared_ptr<SimDevice> make_media_device();
std::shared_ptr<SimDevice> make_subdev(int index);
std::shared_ptr<SimDevice> make_video_node(int output);
void media_graph_build(Board& b);
void decoder_reset(Board& b);
void producer_start(Board& b);
void producer_stop(Board& b);  // called without the lock held

}  // namespace capsim
