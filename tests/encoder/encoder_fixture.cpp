#include "tests/encoder/encoder_fixture.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>

#include "capture/capture_mode.h"
#include "core/codec_lock.h"
#include "core/framecopy.h"
#include "core/log.h"
#include "core/quit.h"
#include "platform/arena.h"
#include "platform/codec/codec_fault.h"
#include "platform/sim/barcode.h"
#include "tests/support/codec_test_util.h"
#include "tests/support/run_tool.h"

namespace enc_test {

namespace {

constexpr int kSlots = 8;
// 1920 x 1088 NV12 is 3,133,440 bytes, so each output's ring of 8 such frames holds 25,067,520
// bytes.
constexpr uint32_t kMaxFrame = 1920 * 1088 * 3 / 2;

// Whole frames fitting in the ring, capped at 64, or 0 for an empty mode. For example, 1280 x 720
// NV12 at pitch 1280 is 1,382,400 bytes, giving 18 slots.
uint32_t frame_slots(size_t ring, uint32_t frame_bytes) {
  return frame_bytes ? std::min<uint32_t>(uint32_t(ring / frame_bytes), 64) : 0;
}

}  // namespace

TestCapture::TestCapture() {
  for (int i = 0; i < 2; ++i) {
    Output& o = out_[i];
    o.mem_size = size_t(kSlots) * kMaxFrame;
    uint32_t phys = 0;
    o.mem = static_cast<uint8_t*>(arena_alloc(o.mem_size, 32, &phys));
    // An output without memory is neither registered nor filled, and the destructor skips it the
    // same way.
    if (o.mem == nullptr) {
      ADD_FAILURE() << "no arena memory for the test capture";
      continue;
    }
    std::memset(o.mem, 0, o.mem_size);
    stream_register(&o.control, &o.queue, i == 0 ? CAPTURE_STREAM1 : CAPTURE_STREAM2);
    ringbuffer_init_mem(&o.queue, std::span<uint8_t>(o.mem, o.mem_size), phys, 256, 32);
  }
}

TestCapture::~TestCapture() {
  // The producing thread is joined first, so nothing writes into a ring while it is unregistered
  // and freed.
  stop();
  for (int i = 0; i < 2; ++i) {
    if (out_[i].mem == nullptr)
      continue;
    stream_unregister(i == 0 ? CAPTURE_STREAM1 : CAPTURE_STREAM2);
    ringbuffer_free(&out_[i].queue);
    arena_free(out_[i].mem);
  }
}

uint32_t TestCapture::start_fields(std::set<uint32_t> lost, std::set<uint32_t> whole) {
  // The base and the two sets change together under the lock that produce() holds while it reads
  // them.
  std::lock_guard<std::mutex> lock(faults_m_);
  // Field numbers count from output 0's frame count at this moment, and that count is returned.
  field_base_ = produced_[0].load();
  lost_ = std::move(lost);
  whole_ = std::move(whole);
  return field_base_;
}

void TestCapture::stand_ins_after(std::set<uint32_t> frames) {
  std::lock_guard<std::mutex> lock(faults_m_);
  stand_ins_ = std::move(frames);
}

void TestCapture::set_input(int width, int height, int interlaced, int rate_mhz) {
  // The rate is kept for the unpaced sleep and for timestamps.
  rate_ = rate_mhz;
  capture_publish_input(width, height, interlaced, rate_mhz, CaptureTimings{});
}

void TestCapture::start() {
  run_ = true;
  thread_ = std::thread([this] { run(); });
}

void TestCapture::stop() {
  run_ = false;
  if (thread_.joinable())
    thread_.join();
}

void TestCapture::run() {
  while (run_) {
    bool any = false;
    for (int i = 0; i < 2; ++i) {
      // An output with no reader or no requested mode (width 0) is skipped, and a pass that made
      // nothing sleeps 5 ms.
      if (stream_queue_readers(&out_[i].queue) > 0 && capture_mode_get(i).width != 0) {
        produce(i);
        any = true;
      }
    }
    if (!any)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void TestCapture::produce(int i) {
  Output& o = out_[i];
  const CaptureMode m = capture_mode_get(i);
  const uint32_t frame = produced_[i].load();
  const std::atomic<uint32_t>* counter = pace_counter_.load();
  const std::atomic<uint32_t>* limit = limit_.load();
  if (i == 0 && limit != nullptr) {
    // Waits until the limit lets this frame out. When the thread is stopping or the readers have
    // gone, it returns without counting the frame, so the same number is tried again later.
    while (frame >= limit->load() && run_ && stream_queue_readers(&o.queue) > 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (frame >= limit->load())
      return;
  } else if (i == 0 && counter != nullptr) {
    // The limit only frees a capture whose reader passed over frames
    // without encoding them (a change of mode): a loaded host may take
    // seconds to set up an encoder, and the ring holds several frames more.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    // Example: with base 100 and step 2, frame 110 is step 5 and waits until the counter reaches 3
    // or 3 s pass.
    while ((frame - pace_base_.load()) / pace_step_.load() > counter->load() + 2 && run_ &&
           stream_queue_readers(&o.queue) > 0 && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  } else {
    // Unpaced: the input's own rate.
    std::this_thread::sleep_for(std::chrono::microseconds(1000000000ll / (rate_.load() > 0 ? rate_.load() : 30000)));
  }
  const uint32_t bytes = m.pitch * m.height * 3 / 2;
  // Zero-sized or oversized modes are skipped without counting a frame.
  if (bytes == 0 || bytes > kMaxFrame)
    return;
  // On a mode change, four pictures are made for the new size. Noise bytes lie in 16..235, and the
  // fixed seed makes every run give the same noise.
  if (!(m == o.mode)) {
    o.mode = m;
    o.pictures.clear();
    MovingSource src(int(m.width), int(m.height), int(m.pitch), 7);
    std::mt19937 rng(3);
    for (int k = 0; k < 4; ++k) {
      std::vector<uint8_t> pic;
      src.nv12(k, pic);
      if (noise)
        for (auto& b : pic)
          b = uint8_t(16 + rng() % 220);
      o.pictures.push_back(std::move(pic));
    }
  }
  // As many frame slots as the ring holds (the real capture has a few
  // frames of slack too; a reader slower than that loses frames).
  const uint32_t slots = frame_slots(o.mem_size, bytes);
  // Frames go round the ring's whole-frame slots, so a frame overwrites the one `slots` before it.
  const uint32_t slot = frame % slots;
  const uint32_t at = slot * bytes;
  uint8_t* dst = o.mem + at;
  // What the slot held is retired before it is written (a reader that copies
  // a frame finds out afterwards whether the copy may be torn).
  ringbuffer_retire_range(&o.queue, at, bytes);
  std::memcpy(dst, o.pictures[frame % o.pictures.size()].data(), bytes);
  // The barcode carries the frame number, which readers use to check order and losses.
  sim_barcode_write(dst, int(m.width), int(m.height), int(m.pitch), frame);
  // A 90 kHz clock from a rate in thousandths of a hertz: frame 60 at 59940 gives 90090. The
  // product is taken in 64 bits.
  const uint32_t ts = uint32_t(uint64_t(frame) * 90000000ull / uint64_t(rate_.load() > 0 ? rate_.load() : 30000));
  // Whole entries: key frame and whole frame, and which field they are.
  uint32_t flags = 9;
  if (m.field == kFieldAlternate) {
    std::lock_guard<std::mutex> lock(faults_m_);
    // k counts fields from start_fields' base. A lost field still advances produced_, so the
    // fields after it keep their numbers.
    const uint32_t k = frame - field_base_;
    if (lost_.count(k) != 0) {
      produced_[i].fetch_add(1);
      return;
    }
    // With bottom_first false, even k is the top field; with it true, even k is the bottom one.
    const bool bottom = ((k & 1) == 0) == bottom_first.load();
    // Fields listed in whole_ keep only the whole-frame flags.
    if (whole_.count(k) == 0)
      flags |= bottom ? kEntryBottomField : kEntryTopField;
  }
  if (m.slice_lines == 0) {
    ringbuffer_commit_at(&o.queue, at, bytes, ts, flags);
    bool stand_in = false;
    if (i == 0) {
      std::lock_guard<std::mutex> lock(faults_m_);
      stand_in = stand_ins_.count(frame) != 0;
    }
    if (stand_in) {
      ringbuffer_commit(&o.queue, 0, 0, 0);
      ringbuffer_commit_at_mode(&o.queue, at, bytes, ts + 1, flags | kEntryStandIn, false);
    }
  } else {
    // Slices first (as the resizer reports them), then the whole frame.
    for (uint32_t p = 0; p < m.height; p += m.slice_lines) {
      // The last slice may be shorter: 720 lines in 64-line slices give 11 full slices and one of
      // 16 lines.
      const uint32_t lines = std::min(m.slice_lines, m.height - p);
      {
        StreamLock lock(&o.queue.mutex);
        // The write offset is moved under the queue's mutex so that each slice is committed at its
        // place within the frame's slot.
        o.queue.write_offset = at + p * m.pitch;
      }
      const bool last = p + lines >= m.height;
      // Slice flags: 2 on every slice, plus 1 on the first and 4 on the last.
      ringbuffer_commit(&o.queue, lines * m.pitch * 3 / 2, ts, 2u | (p == 0 ? 1u : 0u) | (last ? 4u : 0u));
    }
    {
      StreamLock lock(&o.queue.mutex);
      // The offset goes back to the slot start so the whole frame that follows covers all the
      // slices.
      o.queue.write_offset = at;
    }
    ringbuffer_commit(&o.queue, bytes, ts, flags);
  }
  // The count rises only after the frame is published, so produced() names the next barcode.
  produced_[i].fetch_add(1);
}

uint32_t TestCapture::slots() const {
  const CaptureMode m = capture_mode_get(0);
  // Follows output 0's current mode, and is 0 before any mode is set.
  return frame_slots(out_[0].mem_size, m.pitch * m.height * 3 / 2);
}

StreamCollector::StreamCollector(int id, uint8_t mode) {
  // If attaching fails, no thread starts and attached() stays false.
  attached_ = stream_state_attach(id, mode, &st_) == 0;
  if (!attached_)
    return;
  thread_ = std::thread([this] {
    while (run_) {
      // The 50 ms timeout lets the loop see run_ cleared. An empty return records its reason, and
      // the loop keeps going even after the stream stops.
      StreamBuffer* sb = stream_state_dequeue_timeout(&st_, 50);
      losses_.store(st_.losses);
      if (sb == nullptr) {
        why_ = st_.why;
        if (st_.why == kWhyStopped)
          ended_ = true;
        continue;
      }
      const uint8_t* p = Buffer_getUserPtr(sb->buf);
      const int32_t n = Buffer_getNumBytesUsed(sb->buf);
      if (p == nullptr || n <= 0)
        continue;
      Entry e{std::vector<uint8_t>(p, p + n), sb->timestamp, sb->flags};
      // The copy is checked after it is made: an entry overwritten during the copy is dropped, and
      // the loss shows in losses().
      if (stream_state_check_current(&st_) != 0) {
        losses_.store(st_.losses);
        continue;
      }
      std::lock_guard<std::mutex> lock(m_);
      entries_.push_back(std::move(e));
    }
  });
}

StreamCollector::~StreamCollector() { stop(); }

bool StreamCollector::wait_entries(size_t n, int ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(m_);
      if (entries_.size() >= n)
        return true;
    }
    if (std::chrono::steady_clock::now() > end)
      return false;
    // Polls every 5 ms until the deadline has passed.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void StreamCollector::stop() {
  run_ = false;
  // The thread is joined before detaching, so it never dequeues from a detached state. Clearing
  // attached_ makes a second stop(), such as the destructor's, do nothing.
  if (thread_.joinable())
    thread_.join();
  if (attached_)
    stream_state_detach(&st_);
  attached_ = false;
}

std::vector<Entry> StreamCollector::entries() {
  std::lock_guard<std::mutex> lock(m_);
  // Returns a copy, taken under the lock the reader thread appends with.
  return entries_;
}

void EncoderTest::SetUp() {
  board_ = std::make_unique<TestBoard>();
  ASSERT_TRUE(board_->ok());
  ASSERT_EQ(arena_init(), 0);
  Framecopy2_open();
  quit_code_set(kQuitRunning);
  codec_fault_clear();
  capture_input_reset();
  // Each test works on its own copy of the defaults, so changes to the settings do not carry over.
  std::memcpy(&params_, &kParamDefaults, sizeof params_);
  for (int ch = 0; ch < 2; ++ch) {
    env_[ch].name = ch == 0 ? "videoA" : "videoB";
    env_[ch].params = &params_;
    env_[ch].channel = ch;
    env_[ch].engineName = "encode";
  }
  // Channel A as a plain H.264 elementary stream.
  video(0).stream_mode = StreamMode_H264_ES;
  video(0).interlaced = 0;
  // The input starts as 1280 x 720 progressive at 59.94 Hz.
  capture_.set_input(1280, 720, 0, 59940);
  capture_.start();
}

void EncoderTest::TearDown() {
  quit_code_set(kQuitExit);
  for (int ch = 0; ch < 2; ++ch)
    if (started_[ch]) {
      // Each started channel is asked to stop and joined before the capture stops feeding it. The
      // global quit code, codec faults and input are then put back for the next test.
      stream_set_state(&env_[ch].control, 0);
      threads_[ch].join();
    }
  capture_.stop();
  quit_code_set(kQuitRunning);
  codec_fault_clear();
  capture_input_reset();
}

void EncoderTest::start_channels(bool with_b) {
  for (int ch = 0; ch < (with_b ? 2 : 1); ++ch) {
    threads_[ch] = std::thread([this, ch] { videoThrFxn(&env_[ch]); });
    started_[ch] = true;
  }
  // Each channel publishes its environment once its stream is set up (a
  // registered stream may still have its ring made anew, which forgets a
  // reader already attached). The limit is against hangs only.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (std::chrono::steady_clock::now() < end) {
    // Channel A counts as ready once it publishes its environment or its state goes negative.
    bool ready = video_env_published(0) != nullptr || env_[0].state.load() < 0;
    if (with_b && ready && video_env_published(1) != nullptr) {
      std::lock_guard<std::mutex> lock(codec_lock());
      // Channel B must also have its codec's algorithm name set, read under the codec lock. The
      // function returns after 120 s even if nothing is ready.
      ready = env_[1].codec.alg_name != nullptr;
    } else if (with_b) {
      ready = false;
    }
    if (ready)
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void EncoderTest::pace_to(int ch, int decimation) {
  // The base is the present frame count, so pacing starts from the next frame produced.
  capture_.pace(&env_[ch].frames, capture_.produced(), uint32_t(decimation));
}

bool EncoderTest::wait_stopped(int ch) {
  // A limit against hangs only (a loaded host may take long to close an encoder).
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  // Done only when the state is 0 and the control shows a stop was requested.
  while (env_[ch].state.load() != 0 || !stream_stop_requested(&env_[ch].control)) {
    if (std::chrono::steady_clock::now() > end)
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Whole-frame entries: an IDR entry is SPS, PPS and one IDR slice with the
// key flag; every other entry one non-IDR slice without it; 4-byte start
// codes, no SEI, no delimiter. Returns the IDR positions.
void check_whole_frame_entries(const std::vector<Entry>& es, std::vector<size_t>* idr_at) {
  std::vector<size_t>& idrs = *idr_at;
  for (size_t i = 0; i < es.size(); ++i) {
    const std::vector<Nal> nals = annexb_split(es[i].data);
    SCOPED_TRACE(i);
    EXPECT_FALSE(nals.empty());
    bool idr = false;
    for (const Nal& n : nals) {
      EXPECT_EQ(4, n.start_code);
      EXPECT_NE(6, n.type);
      EXPECT_NE(9, n.type);
      idr = idr || n.type == 5;
    }
    // The key flag must be set exactly on the entries that hold an IDR slice.
    EXPECT_EQ(idr, (es[i].flags & kBufKeyFrame) != 0);
    if (idr) {
      idrs.push_back(i);
      // A failed ASSERT returns from the function, so the entries after that one go unchecked.
      ASSERT_EQ(3u, nals.size());
      EXPECT_EQ(7, nals[0].type);
      EXPECT_EQ(8, nals[1].type);
      EXPECT_EQ(5, nals[2].type);
      EXPECT_EQ(0, nals[0].offset);
    } else {
      ASSERT_EQ(1u, nals.size());
      EXPECT_EQ(1, nals[0].type);
    }
  }
}

bool write_entries(const std::string& path, const std::vector<Entry>& entries) {
  std::vector<uint8_t> all;
  for (const Entry& e : entries)
    all.insert(all.end(), e.data.begin(), e.data.end());
  return write_file(path, all);
}

std::vector<int> decoded_barcodes(const std::string& path, int width, int height, const char* format,
                                  std::string* errors) {
  std::vector<int> codes;
  const std::string raw = path + ".gray";
  // The barcode's cells are a 24th of the width and 2/27 of the height: they
  // are read as well from the picture shrunk by a power of two (averaging
  // whole blocks) while at least 192 x 108 is left, and ten seconds of 1080p
  // are then 10 MB to read instead of 600.
  int shrink = 1;
  // Example: 1920 x 1080 halves three times to 240 x 135 (shrink 8), and 1280 x 720 twice to 320 x
  // 180.
  while (width / (shrink * 2) >= 192 && height / (shrink * 2) >= 108)
    shrink *= 2;
  std::vector<std::string> args = {"ffmpeg", "-v", "error", "-y", "-f", format, "-i", path};
  if (shrink > 1)
    args.insert(args.end(), {"-vf", "scale=iw/" + std::to_string(shrink) + ":ih/" + std::to_string(shrink) +
                                         ":flags=area"});
  args.insert(args.end(), {"-f", "rawvideo", "-pix_fmt", "gray", raw});
  ToolResult r = run_tool(args);
  if (errors != nullptr)
    *errors = r.err;
  if (r.status != 0)
    return codes;
  const std::vector<uint8_t> pix = read_file(raw);
  width /= shrink;
  height /= shrink;
  const size_t frame = size_t(width) * size_t(height);
  // The raw file is split into pictures of width times height bytes, and a trailing partial
  // picture is ignored.
  for (size_t at = 0; at + frame <= pix.size(); at += frame)
    codes.push_back(sim_barcode_read(pix.data() + at, width, height, width).value);
  std::remove(raw.c_str());
  return codes;
}

FieldCodes field_barcodes(const uint8_t* gray, int width, int height) {
  // Each field is every other row: a stride of two rows, starting at row 0 for top and row 1 for
  // bottom.
  return {sim_barcode_read(gray, width, height / 2, width * 2).value,
          sim_barcode_read(gray + width, width, height / 2, width * 2).value};
}

std::vector<FieldCodes> decoded_field_barcodes(const std::string& path, int width, int height, std::string* errors) {
  std::vector<FieldCodes> codes;
  const std::string raw = path + ".gray";
  // With passthrough, each decoded picture gives exactly one output frame, with none repeated or
  // dropped.
  ToolResult r = run_tool({"ffmpeg", "-v", "error", "-y", "-i", path, "-fps_mode", "passthrough", "-f", "rawvideo",
                           "-pix_fmt", "gray", raw});
  *errors = r.err;
  if (r.status != 0)
    return codes;
  const std::vector<uint8_t> pix = read_file(raw);
  const size_t frame = size_t(width) * size_t(height);
  for (size_t at = 0; at + frame <= pix.size(); at += frame)
    codes.push_back(field_barcodes(pix.data() + at, width, height));
  std::remove(raw.c_str());
  return codes;
}

void PrintTo(const FieldCodes& c, std::ostream* os) { *os << "(" << c.top << "," << c.bottom << ")"; }

// djpeg's grey picture of a JPEG file; its warnings in *err.
Gray djpeg_gray(const std::string& jpg, std::string* err) {
  Gray g;
  const std::string pgm = jpg + ".pgm";
  ToolResult r = run_tool({"djpeg", "-grayscale", "-pnm", "-outfile", pgm, jpg});
  *err = r.err;
  if (r.status != 0)
    return g;
  const std::vector<uint8_t> f = read_file(pgm);
  int maxval = 0, consumed = 0;
  const std::string head(f.begin(), f.begin() + long(std::min<size_t>(f.size(), 64)));
  // The header is parsed from at most its first 64 bytes. %n gives its length, and one whitespace
  // byte follows maxval. A bad header or short data yields an empty Gray.
  if (std::sscanf(head.c_str(), "P5 %d %d %d%n", &g.width, &g.height, &maxval, &consumed) != 3 ||
      size_t(consumed) + 1 + size_t(g.width) * size_t(g.height) > f.size())
    return Gray{};
  const size_t at = size_t(consumed) + 1;
  g.pix.assign(f.begin() + long(at), f.end());
  return g;
}

// One image from VIDEO_STREAM2.
bool take_still(Entry* out) {
  // The image is taken from whatever stream the collector attaches to, and it waits up to 60 s.
  StreamCollector reader(VIDEO_STREAM2, StreamMode_JPEG);
  if (!reader.attached())
    return false;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (reader.entries().empty() && !reader.ended() && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  if (reader.entries().empty())
    return false;
  // Detaching before reading lets the stream stop with its last reader. Entries already collected
  // stay in the collector.
  reader.stop();
  *out = reader.entries().front();
  return true;
}

bool markers_ok(const std::vector<uint8_t>& d) {
  // The JPEG start-of-image and end-of-image markers.
  return d.size() > 4 && d[0] == 0xFF && d[1] == 0xD8 && d[d.size() - 2] == 0xFF && d.back() == 0xD9;
}

}  // namespace enc_test
