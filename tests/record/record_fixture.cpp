#include "tests/record/record_fixture.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <sstream>

#include "core/log.h"
#include "core/quit.h"
#include "platform/clock.h"
#include "platform/shell.h"
#include "platform/sim/shell_sim.h"
#include "platform/sim/card.h"
#include "record/filesys.h"
#include "record/record_name.h"
#include "tests/support/card_files.h"
#include "tests/support/host_file.h"
#include "tests/support/log_text.h"
#include "tests/support/run_tool.h"
#include "ui/ui_storage.h"

namespace {

std::vector<uint8_t> read_all(const std::string& path) {
  return host_file_bytes(path);
}

// A folder for the clips of this process, removed at its end.
struct TempDir {
  // Left empty when mkdtemp fails, and then the destructor removes nothing.
  std::string path;
  TempDir() {
    char tmpl[] = "/tmp/dvr_record_test.XXXXXX";
    if (const char* d = mkdtemp(tmpl))
      path = d;
  }
  ~TempDir() {
    if (path.empty())
      return;
    // Only the two media files are removed, so rmdir fails and leaves the folder if anything else
    // was put there.
    for (const char* f : {"/clip.h264", "/still.jpg"})
      ::unlink((path + f).c_str());
    ::rmdir(path.c_str());
  }
};

std::string temp_dir() {
  // Function-local static, so one folder is made on first use, shared by both media files and
  // removed at process exit.
  static TempDir dir;
  return dir.path;
}

// Splits an H.264 byte stream at its access unit delimiters.
H264Clip split_clip(const std::vector<uint8_t>& es, int w, int h) {
  H264Clip clip;
  clip.width = w;
  clip.height = h;
  std::vector<size_t> starts;
  // Each access unit begins at a 4-byte start code whose NAL type is 9 (access unit delimiter).
  // Bytes before the first delimiter belong to no frame.
  for (size_t i = 0; i + 4 < es.size(); ++i)
    if (es[i] == 0 && es[i + 1] == 0 && es[i + 2] == 0 && es[i + 3] == 1 && (es[i + 4] & 0x1F) == 9)
      starts.push_back(i);
  // End sentinel: delimiters at 0 and 5000 in 9000 bytes give frames [0,5000) and [5000,9000).
  starts.push_back(es.size());
  for (size_t k = 0; k + 1 < starts.size(); ++k) {
    std::vector<uint8_t> f(es.begin() + long(starts[k]), es.begin() + long(starts[k + 1]));
    bool idr = false;
    // A 3-byte start code with NAL type 5 (IDR slice) marks a key frame; it also matches inside
    // 4-byte start codes.
    for (size_t i = 0; i + 3 < f.size(); ++i)
      if (f[i] == 0 && f[i + 1] == 0 && f[i + 2] == 1 && (f[i + 3] & 0x1F) == 5)
        idr = true;
    clip.key.push_back(idr);
    clip.frames.push_back(std::move(f));
  }
  return clip;
}

}  // namespace

const H264Clip& test_clip() {
  // Initialised once, on first call; later calls return the same clip.
  static H264Clip clip = [] {
    const std::string out = temp_dir() + "/clip.h264";
    // Ninety frames with a key frame every 30 and no B-frames or scene cuts. aud=1 gives
    // split_clip its delimiters, and repeat-headers puts the parameter sets before every key
    // frame. A failure is only reported, and SetUp's non-empty check then stops the test.
    ToolResult r = run_tool({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=320x240:rate=30",
                             "-vf", "noise=alls=30:allf=t", "-frames:v", "90", "-c:v", "libx264", "-preset", "ultrafast", "-g", "30",
                             "-keyint_min", "30", "-sc_threshold", "0", "-bf", "0", "-pix_fmt", "yuv420p",
                             "-x264-params", "aud=1:repeat-headers=1", "-f", "h264", out});
    if (r.status != 0)
      ADD_FAILURE() << "ffmpeg: " << r.err;
    return split_clip(read_all(out), 320, 240);
  }();
  return clip;
}

const std::vector<uint8_t>& test_jpeg() {
  static std::vector<uint8_t> jpeg = [] {
    const std::string out = temp_dir() + "/still.jpg";
    ToolResult r = run_tool({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=320x240",
                             "-frames:v", "1", out});
    if (r.status != 0)
      ADD_FAILURE() << "ffmpeg: " << r.err;
    return read_all(out);
  }();
  return jpeg;
}

// The queue is registered and set up before the thread starts, so run never sees it uninitialised.
TestProducer::TestProducer(int stream_id, Kind kind) : id_(stream_id), kind_(kind), mem_(8u << 20) {
  stream_register(&control_, &queue_, id_);
  ringbuffer_init_mem(&queue_, mem_, 0x90000000u, 256, 32);
  thread_ = std::thread([this] { run(); });
}

TestProducer::~TestProducer() {
  // The thread is joined before the stream is unregistered and the queue freed, so it cannot
  // commit into freed memory.
  quit_ = true;
  thread_.join();
  stream_unregister(id_);
  ringbuffer_free(&queue_);
}

void TestProducer::pause(int ms, bool pause_offset) {
  // The flag is stored before the length because run takes the length with exchange and only then
  // reads the flag.
  pause_offset_ = pause_offset;
  pause_ms_ = ms;
}

void TestProducer::run() {
  const H264Clip& clip = test_clip();
  const std::vector<uint8_t>& jpeg = test_jpeg();
  constexpr int64_t kFrameNs = 1000000000 / 30;
  while (!quit_) {
    // As an encoder channel: take a start request, run until a stop is asked for.
    bool go = false;
    {
      StreamLock lock(&control_.mutex);
      const uint8_t f = control_.flags.load();
      if (f & kStreamStartRequested) {
        // A start clears a pending stop as well, so a stop asked for before this start does not
        // end it at once.
        control_.flags.store(uint8_t(f & ~(kStreamStartRequested | kStreamStopRequested)));
        go = true;
      }
    }
    if (!go) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      continue;
    }
    starts_ += 1;
    if (kind_ == kJpeg) {
      auto off = ringbuffer_preallocate(&queue_, uint32_t(jpeg.size()));
      // With no room in the ring buffer the picture is dropped and committed_ stays as it was.
      if (off) {
        std::memcpy(mem_.data() + *off, jpeg.data(), jpeg.size());
        ringbuffer_commit(&queue_, uint32_t(jpeg.size()), clock_90k(), kEntryJpeg);
        committed_ += 1;
      }
      while (!quit_ && !stream_stop_requested(&control_))
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      continue;
    }
    size_t index = 0;  // every start begins with a key frame
    int64_t next = clock_mono_ns();
    while (!quit_ && !stream_stop_requested(&control_)) {
      // exchange(0) consumes a pause once. With the pause key, 5000 ms adds 450000 ticks of the 90
      // kHz clock. next restarts from now so frames do not burst to catch up.
      if (const int ms = pause_ms_.exchange(0)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        if (pause_offset_)
          stream_queue_add_offset(&queue_, uint32_t(ms) * 90);
        next = clock_mono_ns();
      }
      // The clip loops: with 90 frames, index 95 sends frame 5.
      const auto& f = clip.frames[index % clip.frames.size()];
      const bool key = clip.key[index % clip.frames.size()];
      auto off = ringbuffer_preallocate(&queue_, uint32_t(f.size()));
      if (off) {
        std::memcpy(mem_.data() + *off, f.data(), f.size());
        // Only kH264 flags key frames; kH264AsJpegStream commits the same data with no flag.
        ringbuffer_commit(&queue_, uint32_t(f.size()), clock_90k(), key && kind_ == kH264 ? kEntryKeyFrame : 0);
        committed_ += 1;
      }
      ++index;
      // An absolute deadline keeps the 30 fps pace whatever the time spent committing.
      next += kFrameNs;
      clock_sleep_until_ns(next);
    }
  }
}

void RecordTest::SetUp() {
  ASSERT_TRUE(board_.ok());
  ASSERT_FALSE(test_clip().frames.empty());
  // The quit code must be running before instances start; TearDown leaves it so.
  quit_code_set(kQuitRunning);
  filesys_reset();
  ui_set_started(true);
  log_init();
  params_.recording_storage_device = kStorageMmc;
  params_.recording_segments = 1;
  params_.audio_sample_rate = 48000;
  params_.audio_channels = 2;
  params_.video[0].width = 320;
  params_.video[0].height = 240;
  params_.video[0].h264_profile = 66;
  params_.video[0].h264_level = 30;
  // One storage tick mounts the card chosen by recording_storage_device; the test needs it
  // mounted.
  tick();
  ASSERT_EQ(filesys_is_mounted(kSourceSdCard), 1);
  shell_history_clear();
}

void RecordTest::TearDown() {
  // The exit code is what makes started instances leave, so the joins can finish; threads never
  // started are not joinable and are skipped.
  quit_code_set(kQuitExit);
  for (auto& t : threads_)
    if (t.joinable())
      t.join();
  // Put back to running so a following SetUp or restart begins from a running state.
  quit_code_set(kQuitRunning);
  stream_unregister(RECORD_STREAM);
  stream_unregister(SNAPSHOT_STREAM);
  ui_set_started(false);
  filesys_reset();
}

void RecordTest::tick() { fileSysTick(&params_); }

void RecordTest::restart_on_empty_card() {
  TearDown();
  SetUp();
  for (const auto& f : card_files())
    ::unlink(card_path(f).c_str());
}

void RecordTest::start_instance(int stream_id) {
  // Slot 1 serves the snapshot stream and slot 0 any other. A slot's thread must be joined by
  // TearDown before the slot is started again.
  const int i = stream_id == SNAPSHOT_STREAM ? 1 : 0;
  envs_[i].name = i ? "snapshot" : "record";
  envs_[i].params = &params_;
  envs_[i].streamId = stream_id;
  threads_[i] = std::thread([this, i] { recordThrFxn(&envs_[i]); });
  // Registered and waiting.
  ASSERT_TRUE(wait_for([&] { return get_stream_control(stream_id) != nullptr; }));
}

bool RecordTest::wait_for(const std::function<bool()>& pred, int ms) {
  // Polls every 5 ms. A predicate that never holds returns false after about ms, 20 s by default.
  const int64_t until = clock_mono_ns() + int64_t(ms) * 1000000;
  while (!pred()) {
    if (clock_mono_ns() > until)
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

void RecordTest::start_recording() {
  ASSERT_EQ(stream_set_state_by_id(RECORD_STREAM, 1), 0);
  // A writer on the SD row is taken as the sign that a file is open.
  ASSERT_TRUE(wait_for([] { return sd_writers() > 0; })) << log_text();
}

void RecordTest::stop_recording() {
  ASSERT_EQ(stream_set_state_by_id(RECORD_STREAM, 0), 0);
  ASSERT_TRUE(wait_for([] { return sd_writers() == 0; })) << log_text();
  // Storage release is confirmed only by the "safe to remove" log line after the writer count
  // drops to zero.
  ASSERT_TRUE(wait_for([&] { return log_text().find("safe to remove") != std::string::npos; }));
}

std::string RecordTest::log_text() const {
  return log_peek_text();
}

std::vector<std::string> RecordTest::card_files(const std::string& dir) const { return card_dir_files(dir); }

std::string RecordTest::card_path(const std::string& name, const std::string& dir) const {
  return card_file_path(name, dir);
}

std::string RecordTest::today() { return card_today_prefix(); }

int RecordTest::commands_with(const std::string& text) const {
  int n = 0;
  // A command counts once however often it contains text.
  for (const auto& c : shell_history())
    n += c.find(text) != std::string::npos ? 1 : 0;
  return n;
}

int sd_writers() {
  FilesysLock guard("sd_writers", __LINE__);
  // Slot 0 is the SD card row.
  return filesys_slot(0)->writers;
}

ProbeResult probe(const std::string& path) {
  ProbeResult p;
  ToolResult r = run_tool({"ffprobe", "-v", "error", "-count_frames", "-show_entries",
                           "stream=codec_name,width,height,nb_read_frames:format=nb_streams", "-of",
                           "default=nw=1", path});
  if (r.status != 0) {
    p.error = r.err;
    return p;
  }
  std::istringstream in(r.out);
  std::string line;
  while (std::getline(in, line)) {
    const auto eq = line.find('=');
    if (eq == std::string::npos)
      continue;
    const std::string k = line.substr(0, eq), v = line.substr(eq + 1);
    if (k == "nb_streams") {
      p.streams = std::atoi(v.c_str());
    } else if (k == "codec_name" && p.codec.empty()) {
      p.codec = v;
    } else if (k == "width" && !p.width) {
      p.width = std::atoi(v.c_str());
    } else if (k == "height" && !p.height) {
      p.height = std::atoi(v.c_str());
    } else if (k == "nb_read_frames" && !p.frames) {
      p.frames = std::atoi(v.c_str());
    }
  }
  ToolResult k = run_tool({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries", "frame=key_frame",
                           "-read_intervals", "%+#1", "-of", "csv=p=0", path});
  // Only the first video frame is read; first_key holds if its key_frame value starts with "1".
  p.first_key = k.status == 0 && k.out.rfind("1", 0) == 0;
  ToolResult ts = run_tool({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries", "packet=dts", "-of",
                            "csv=p=0", path});
  std::istringstream dts(ts.out);
  // Starting at -1 means the first DTS must be at least 0, and equal DTS values fail. Empty output
  // with a zero status leaves dts_rising true.
  long long previous = -1, value = 0;
  p.dts_rising = ts.status == 0;
  while (dts >> value) {
    p.dts_rising = p.dts_rising && value > previous;
    previous = value;
  }
  // Time stamps carry the producer's real jitter: frames are passed through as they are.
  ToolResult d = run_tool({"ffmpeg", "-v", "error", "-i", path, "-fps_mode", "passthrough", "-enc_time_base", "-1", "-f", "null", "-"});
  // ok stays true even when the decode fails. Callers check error too, which holds ffmpeg's
  // stderr, prefixed when it failed.
  p.error = d.status == 0 ? d.err : "ffmpeg failed: " + d.err;
  p.ok = true;
  return p;
}
