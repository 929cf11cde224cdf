// The frame producer of the simulated capture hardware: at the input's
// frame or field rate it takes the next queued buffer of each streaming
// output and writes the source's picture into it through the resizer's crop,
// scaling, flips, field order and pixel format, stamps it with the 90 kHz
// media clock and, in slice mode, reports its lines through resizer events.
#include <pthread.h>

#include <algorithm>
#include <cstring>

#include "platform/arena.h"
#include "platform/clock.h"
#include "platform/sim/capture_state.h"

namespace capsim {
namespace {

enum class Scan { kFrame, kWoven, kDoubled, kField };

struct Job {
  int output = 0;
  int index = 0;
  uint8_t* dst = nullptr;
  uint32_t length = 0;
  v4l2_pix_format fmt{};
  bool hflip = false, vflip = false;
  rsz_crop crop{};
  Scan scan = Scan::kFrame;
  uint32_t parity = 0;
  uint32_t lines = 0;
  uint32_t bytesused = 0;
  uint32_t field = V4L2_FIELD_NONE;
  bool ok = false;
};

// The pixel loops below run for every pixel of every frame, where the
// sanitizers' checks (and the fuzzers' coverage counters) cost the
// simulated board more time than all the program's own work, and could find
// nothing: the buffers lie in the arena's mapping, which the address
// sanitizer does not track, and the source rows and columns are clamped.
#if defined(__clang__)
#define SIM_PIXEL_LOOPS __attribute__((no_sanitize("address", "undefined", "coverage")))
#else
#define SIM_PIXEL_LOOPS
#endif

// Writes one picture (or one field of it) into a job's buffer.
SIM_PIXEL_LOOPS void write_output(const SimPicture& pic, Job& j) {
  const int W = pic.width, H = pic.height;
  const bool fields = j.scan != Scan::kFrame;
  const int PH = fields ? H / 2 : H;  // crop height unit: field lines for interlaced input
  int cx = int(j.crop.left), cy = int(j.crop.top), cw = int(j.crop.width), ch = int(j.crop.height);
  if (cw <= 0 || ch <= 0 || cx >= W || cy >= PH) {
    cx = cy = 0;
    cw = W;
    ch = PH;
  }
  cw = std::min(cw, W - cx);
  ch = std::min(ch, PH - cy);
  // The format's height is the buffer's lines: a frame's, or one field's
  // when fields come one at a time (ALTERNATE).
  const int w = int(j.fmt.width), lines = int(j.fmt.height);
  const size_t pitch = j.fmt.bytesperline;
  std::vector<int> src(static_cast<size_t>(lines));
  for (int y = 0; y < lines; y++) {
    int s = 0;
    switch (j.scan) {
      case Scan::kFrame:
        s = cy + (j.vflip ? lines - 1 - y : y) * ch / lines;
        break;
      case Scan::kWoven: {
        const int wy = j.vflip ? lines - 1 - y : y;
        const int half = std::max(1, lines / 2);
        s = 2 * (cy + (wy >> 1) * ch / half) + (wy & 1);
        break;
      }
      case Scan::kDoubled:
      case Scan::kField:
        s = 2 * (cy + (j.vflip ? lines - 1 - y : y) * ch / lines) + int(j.parity);
        break;
    }
    src[size_t(y)] = std::clamp(s, 0, H - 1);
  }
  std::vector<int> xm(static_cast<size_t>(w)), cxm(static_cast<size_t>(w / 2));
  for (int x = 0; x < w; x++)
    xm[size_t(x)] = std::clamp(cx + (j.hflip ? w - 1 - x : x) * cw / w, 0, W - 1);
  for (int k = 0; k < w / 2; k++)
    cxm[size_t(k)] = std::min(xm[size_t(2 * k)] / 2, W / 2 - 1);
  const int cwp = W / 2;
  // Plain pointers in the loops: an unoptimised build calls a function for
  // every vector index.
  const int* const rows = src.data();
  const int* const cols = xm.data();
  const int* const ccols = cxm.data();
  const uint8_t* const py = pic.y.data();
  const uint8_t* const pu = pic.u.data();
  const uint8_t* const pv = pic.v.data();
  if (j.fmt.pixelformat == V4L2_PIX_FMT_NV12) {
    for (int y = 0; y < lines; y++) {
      const uint8_t* Y = py + size_t(rows[y]) * size_t(W);
      uint8_t* out = j.dst + size_t(y) * pitch;
      for (int x = 0; x < w; x++)
        out[x] = Y[cols[x]];
    }
    uint8_t* uv = j.dst + pitch * size_t(lines);
    for (int r = 0; r < lines / 2; r++) {
      const size_t sl = size_t(rows[2 * r]) * size_t(cwp);
      const uint8_t* U = pu + sl;
      const uint8_t* V = pv + sl;
      uint8_t* out = uv + size_t(r) * pitch;
      for (int k = 0; k < w / 2; k++) {
        out[2 * k] = U[ccols[k]];
        out[2 * k + 1] = V[ccols[k]];
      }
    }
    j.bytesused = uint32_t(pitch * size_t(lines) * 3 / 2);
  } else {
    for (int y = 0; y < lines; y++) {
      const size_t s = size_t(rows[y]);
      const uint8_t* Y = py + s * size_t(W);
      const uint8_t* U = pu + s * size_t(cwp);
      const uint8_t* V = pv + s * size_t(cwp);
      uint8_t* out = j.dst + size_t(y) * pitch;
      for (int k = 0; k < w / 2; k++) {
        out[4 * k] = U[ccols[k]];
        out[4 * k + 1] = Y[cols[2 * k]];
        out[4 * k + 2] = V[ccols[k]];
        out[4 * k + 3] = Y[cols[2 * k + 1]];
      }
    }
    j.bytesused = uint32_t(pitch * size_t(lines));
  }
  j.lines = uint32_t(lines);
}

// Resizer line-count events of a finished buffer: every subscribed slice
// height gets its line counts up to the last line, the last with the end flag.
void slice_events(Board& b, const Job& j, uint32_t now90k) {
  const uint32_t type = j.output ? kRszEventOutputB : kRszEventOutputA;
  std::set<uint32_t> heights;
  for (FileEvents* f : b.event_files[kSubRsz])
    for (const auto& s : f->subs)
      if (s.first == type && s.second > 0)
        heights.insert(s.second);
  const bool lose_first = !heights.empty() && b.lose_slices > 0;
  if (lose_first)
    b.lose_slices--;
  for (uint32_t s : heights) {
    for (uint32_t line = s;; line += s) {
      if (lose_first && line == s)
        continue;
      const bool end = line >= j.lines;
      RszSliceEventData d{uint32_t(j.index), std::min(line, j.lines), end ? 1u : 0u, now90k};
      raise_event(b, kSubRsz, type, s, &d, sizeof(d), true);
      if (end)
        break;
    }
  }
}

bool any_streaming(Board& b) { return b.nodes[0].streaming || b.nodes[1].streaming; }

// The decoder's picture controls as set (under the board's lock): the
// brightness offsets the luma by 256 / its range a step, contrast and
// saturation are gains whose defaults are unity, the hue turns the chroma
// 90 degrees per 128 steps.
SimPictureControls picture_controls(const Board& b) {
  SimPictureControls c;
  const auto at = [&](uint32_t id) -> const Control* {
    const auto it = b.controls.find(id);
    return it == b.controls.end() ? nullptr : &it->second;
  };
  if (const Control* x = at(V4L2_CID_BRIGHTNESS))
    c.brightness = x->value * 256 / std::max(1, x->max - x->min + 1);
  if (const Control* x = at(V4L2_CID_CONTRAST); x && x->def > 0)
    c.contrast = double(x->value) / x->def;
  if (const Control* x = at(V4L2_CID_SATURATION); x && x->def > 0)
    c.saturation = double(x->value) / x->def;
  if (const Control* x = at(V4L2_CID_HUE))
    c.hue_degrees = x->value * 90.0 / 128;
  return c;
}

// The picture the decoder gives: the source's as it is, or through the
// controls (made again when they or the picture changed).
const SimPicture& adjusted_picture(const SimPicture& pic, const SimPictureControls& c, SimPictureAdjust& adjust,
                                   SimPicture& adjusted, bool& adjusted_ok) {
  if (c == SimPictureControls{})
    return pic;
  if (adjust.set(c) || !adjusted_ok)
    adjust.apply(pic, adjusted);
  adjusted_ok = true;
  return adjusted;
}

void producer_main() {
  // Named so that per-thread CPU figures tell the board's painting apart.
  pthread_setname_np(pthread_self(), "sim-capture");
  Board& b = board();
  SimPicture pic, adjusted;  // the source's picture, and as the decoder's controls make it
  SimPictureAdjust adjust;
  bool adjusted_ok = false;
  uint32_t pic_frame = ~0u;
  const SimSource* pic_source = nullptr;
  bool pic_black = false;
  uint64_t tick = 0;
  int64_t next_ns = 0;
  BoardLock guard(b);
  while (!b.quit) {
    if (!any_streaming(b) || !input_has_signal(b, b.input) || b.stop_frames) {
      b.cv.wait_for(guard.lock(), std::chrono::milliseconds(100));
      next_ns = 0;
      // A new run of an interlaced input starts on a top field; a
      // progressive input's numbers go on from the last frame.
      if (b.format.bt.interlaced)
        tick = (tick + 1) & ~uint64_t(1);
      continue;
    }
    const bool interlaced = b.format.bt.interlaced;
    int64_t period = int64_t(uint64_t(b.format.interval_num) * 1000000000ull / std::max(1u, b.format.interval_den));
    if (interlaced)
      period /= 2;
    period = std::max<int64_t>(period, 1000000);
    int64_t now = clock_mono_ns();
    if (next_ns == 0) {
      next_ns = now + period;
    } else if (now > next_ns + std::max<int64_t>(4 * period, 500000000)) {
      // Far behind (a stalled host): the pictures of the missed moments are lost,
      // and numbers and stamps stay on the input's clock.
      const int64_t skipped = (now - next_ns) / period;
      next_ns += skipped * period;
      tick += uint64_t(skipped);
      b.stats.stalled += uint64_t(skipped);
    }
    if (now < next_ns) {
      b.cv.wait_for(guard.lock(), std::chrono::nanoseconds(std::min<int64_t>(next_ns - now, 20000000)));
      continue;
    }
    // The frame's moment is its scheduled tick, however late painting the
    // previous one made this one here.
    const int64_t sched = next_ns;
    const uint32_t now90k = clock_90k_at(sched);
    if (b.early > 0) {
      b.early--;
      next_ns = sched + 5000000;
    } else {
      next_ns += period;
    }
    const uint32_t parity = interlaced ? uint32_t(tick & 1) : 0;
    const bool frame_end = !interlaced || parity == 1;
    const uint32_t frame_no = uint32_t(interlaced ? tick / 2 : tick);
    tick++;
    b.stats.input_next = frame_no + 1;

    std::vector<Job> jobs;
    for (int o = 0; o < 2; o++) {
      CaptureNode& n = b.nodes[o];
      const rsz_output_spec& out = o ? b.rsz.output2 : b.rsz.output1;
      if (!n.streaming || !out.enable) {
        // The resizer made the output's picture while its node was stopped
        // (the other output streams): lost for it, as when no buffer is queued.
        if (out.enable && (frame_end || n.fmt.field == V4L2_FIELD_ALTERNATE))
          b.stats.missed[o]++;
        continue;
      }
      Job j;
      j.output = o;
      j.fmt = n.fmt;
      j.hflip = out.h_flip;
      j.vflip = out.v_flip;
      j.crop = out.crop;
      if (!interlaced) {
        j.scan = Scan::kFrame;
        j.field = V4L2_FIELD_NONE;
      } else if (n.fmt.field == V4L2_FIELD_ALTERNATE) {
        j.scan = Scan::kField;
        j.parity = parity;
        j.field = (parity ^ uint32_t(j.vflip)) ? V4L2_FIELD_BOTTOM : V4L2_FIELD_TOP;
      } else if (n.fmt.field == V4L2_FIELD_TOP || n.fmt.field == V4L2_FIELD_BOTTOM) {
        j.scan = Scan::kDoubled;
        j.parity = n.fmt.field == V4L2_FIELD_BOTTOM;
        j.field = n.fmt.field;
      } else {
        j.scan = Scan::kWoven;
        j.field = n.fmt.field == V4L2_FIELD_NONE ? uint32_t(V4L2_FIELD_INTERLACED) : n.fmt.field;
      }
      if (j.scan != Scan::kField && !frame_end)
        continue;
      if (n.queued.empty()) {
        b.stats.missed[o]++;
        continue;
      }
      j.index = n.queued.front();
      n.queued.pop_front();
      CapBuffer& cb = n.bufs[size_t(j.index)];
      cb.state = BufState::kActive;
      j.dst = reinterpret_cast<uint8_t*>(cb.userptr);
      j.length = cb.length;
      n.active = true;
      jobs.push_back(j);
    }
    if (jobs.empty())
      continue;

    // Paint the source picture at the front end's size, then write the
    // buffers without the lock (the nodes wait for active to clear).
    const auto& pad = b.pads[kSubCcdc][0];
    const int pw = int(pad.width ? pad.width : b.format.bt.width) & ~1;
    const int ph = int(pad.height ? pad.height : b.format.bt.height);
    std::shared_ptr<SimSource> source = b.source;
    const bool black = b.black || !source;
    const SimPictureControls controls = picture_controls(b);
    b.stats.source_frame = frame_no;
    guard.lock().unlock();
    const bool repaint = pic.width != pw || pic.height != ph || pic_source != source.get() || pic_black != black ||
                         (!black && !source->still() && pic_frame != frame_no);
    if (repaint) {
      if (pic.width != pw || pic.height != ph)
        pic.resize(pw, ph);
      if (black) {
        std::memset(pic.y.data(), 16, pic.y.size());
        std::memset(pic.u.data(), 128, pic.u.size());
        std::memset(pic.v.data(), 128, pic.v.size());
      } else {
        source->render_at(pic, frame_no, sched, period);
      }
      pic_frame = frame_no;
      pic_source = source.get();
      pic_black = black;
      adjusted_ok = false;
    }
    const SimPicture& shown = adjusted_picture(pic, controls, adjust, adjusted, adjusted_ok);
    for (Job& j : jobs) {
      // The hardware writes by physical address: a buffer freed while queued is not written.
      const uint32_t phys = arena_phys(j.dst);
      j.ok = phys && arena_range_ok(phys, j.length);
      if (j.ok)
        write_output(shown, j);
    }
    guard.lock().lock();

    for (const Job& j : jobs) {
      CaptureNode& n = b.nodes[j.output];
      n.active = false;
      CapBuffer& cb = n.bufs[size_t(j.index)];
      cb.state = BufState::kDone;
      cb.done = v4l2_buffer{};
      cb.done.index = uint32_t(j.index);
      cb.done.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
      cb.done.bytesused = j.bytesused;
      cb.done.flags = V4L2_BUF_FLAG_DONE | (j.ok ? 0 : V4L2_BUF_FLAG_ERROR);
      cb.done.field = j.field;
      cb.done.timestamp.tv_sec = now90k;
      cb.done.timestamp.tv_usec = 0;
      cb.done.sequence = n.sequence++;
      cb.done.memory = V4L2_MEMORY_USERPTR;
      if (j.ok)
        slice_events(b, j, now90k);
      n.done.push_back(j.index);
      b.stats.frames[j.output]++;
      mark_notify(b, b.videos[j.output]);
    }
    b.cv.notify_all();
    guard.flush();
  }
}

}  // namespace

void producer_start(Board& b) {
  b.quit = false;
  b.producer = std::thread(producer_main);
}

void producer_stop(Board& b) {
  {
    std::lock_guard<std::mutex> guard(b.lock);
    b.quit = true;
    b.cv.notify_all();
  }
  if (b.producer.joinable())
    b.producer.join();
}

}  // namespace capsim
