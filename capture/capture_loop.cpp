// Handing captured frames to the worker and publishing them: dequeue with
// its checks (buffer sanity, black start, field order, early frames), the
// hand-over record, the worker task that burns in, commits the ring slot in
// place and gives the buffer back, and the black fill of substitute frames.
#include <linux/videodev2.h>
#include <poll.h>

#include <algorithm>
#include <cstring>
#include <ctime>

#include "capture/capture_internal.h"
#include "capture/capture_log.h"
#include "capture/capture_thread.h"
#include "capture/burnin.h"
#include "core/framecopy.h"
#include "core/quit.h"
#include "core/util.h"
#include "core/worker.h"
#include "platform/dev.h"

namespace {

std::mutex g_pending;
std::atomic<uint64_t> g_dropped[2];
std::atomic<uint64_t> g_repeated[2];
std::atomic<uint32_t> g_kept[2];
// Bumped after each store to g_kept (capture_kept_generation).
std::atomic<uint32_t> g_kept_generation;

int64_t mono_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Entry flags of a whole capture frame: key frame and whole frame.
constexpr uint32_t kWholeFrameFlags = 0x9;

}  // namespace

std::mutex& capture_pending_lock() { return g_pending; }

uint64_t capture_dropped(int output) { return g_dropped[output & 1].load(); }

uint64_t capture_repeated(int output) { return g_repeated[output & 1].load(); }

void capture_release_held(CaptureOutput* out) {
  std::lock_guard<std::mutex> g(g_pending);
  out->held_count = 0;
  out->held_field = 0;
  g_kept[out->index & 1].store(out->node && out->node->buf_count ? capture_keep_count(out->node->buf_count) : 0);
  g_kept_generation.fetch_add(1);
}

uint32_t capture_keep_count(uint32_t buf_count) { return buf_count >= 3 ? buf_count / 2 : 0; }

uint32_t capture_frames_kept(const StreamQueue* queue) {
  for (int i = 0; i < 2; i++)
    if (queue && queue == stream_queue_find(i == 0 ? CAPTURE_STREAM1 : CAPTURE_STREAM2))
      return g_kept[i].load();
  return 0;
}

uint32_t capture_kept_generation() { return g_kept_generation.load(); }

bool capture_output_valid(const CaptureOutput* out) {
  return out->frame_size != 0 && out->ring && out->frame_size < out->ring_size;
}

int capture_pending_total(CaptureOutput* outs) {
  std::lock_guard<std::mutex> g(g_pending);
  return outs[0].pending + outs[1].pending;
}

void capture_queue_hook(StreamQueue* queue) { capture_post_event(queue); }

int capture_qbuf(CaptureOutput* out, int index, uint8_t* addr) {
  v4l2_buffer b = {};
  b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  b.memory = V4L2_MEMORY_USERPTR;
  b.index = uint32_t(index);
  b.m.userptr = reinterpret_cast<unsigned long>(addr + out->user_offset);
  b.length = out->frame_size;
  return dev_ioctl(out->node->fd, VIDIOC_QBUF, &b);
}

namespace {

// A frame dropped with more than two pending: counted, and reported once a second.
void capture_count_drop(CaptureOutput* out) {
  const uint64_t n = ++g_dropped[out->index & 1];
  out->dropped.fetch_add(1);
  const int64_t now = mono_ns();
  if (now - out->drop_log_ns >= 1000000000) {
    out->drop_log_ns = now;
    log_printf("capture%c: frame dropped, %d pending (%llu dropped)\n", 'A' + out->index, out->pending,
               static_cast<unsigned long long>(n));
  }
}

// Gives a slot back to the driver, which may write it from then on: a reader
// still behind one of its entries finds it retired (the check after its
// read tells it), never another picture under its entry. retire false: a
// node too small to keep its frames back, whose frame goes straight back
// still published.
void capture_requeue(CaptureOutput* out, uint8_t* addr, bool retire) {
  if (!out->frame_size)
    return;
  const uint32_t offset = uint32_t(addr - out->ring_base);
  if (retire)
    ringbuffer_retire_range(&out->queue, offset, out->frame_size);
  const int index = int(offset / out->frame_size);
  if (capture_qbuf(out, index, addr) < 0) {
    char what[64];
    snprintf(what, sizeof(what), "osdTaskFunc VIDIOC_QBUF size=%d ", int(out->frame_size));
    capture_perror(what);
  }
}

// Pending-task mutex held. A published driver frame is kept back; the
// oldest kept ones beyond the output's share go back to the driver.
void capture_keep_published(CaptureOutput* out, uint8_t* addr) {
  const uint32_t keep = capture_keep_count(out->node->buf_count);
  if (keep == 0) {
    out->held[0] = addr;
    out->held_count = 1;
    capture_requeue(out, addr, false);
    return;
  }
  out->held[out->held_count++] = addr;
  uint32_t give = out->held_count > keep ? out->held_count - keep : 0;
  for (uint32_t k = 0; k < give; k++)
    capture_requeue(out, out->held[k], true);
  std::copy(out->held + give, out->held + out->held_count, out->held);
  out->held_count -= give;
}

}  // namespace

void* osdTaskFunc(void* arg) {
  auto* task = static_cast<CaptureTask*>(arg);
  CaptureOutput* out = task->out;
  std::unique_lock<std::mutex> lock(g_pending);
  const bool repeat = task->substitute == kTaskRepeat;
  if (repeat) {
    task->addr = out->held_count ? out->held[out->held_count - 1] : nullptr;
    task->field = out->held_count ? out->held_field : 0;
  }
  uint8_t* requeue = nullptr;  // the driver buffer to give back unpublished
  if (task->addr && out->pending <= 2 && out->enabled.load()) {
    lock.unlock();
    const uint32_t offset = uint32_t(task->addr - out->ring_base);
    if (out->blank_countdown.load() == 0)
      osdRender(out->index, task->addr, out->ring_phys + offset);
    // In slice mode the frame's slices went out first over the same bytes and
    // stay valid; so does the frame that a repeat publishes again (a reader
    // still behind it reads the same picture).
    // A repeat or a substitute is no picture of the input: said in its entry,
    // so that a reader that loses or passes it over does not count a picture.
    const uint32_t stand_in = task->substitute != kTaskDriverFrame ? kEntryStandIn : 0;
    ringbuffer_commit_at_mode(&out->queue, offset, task->length, task->timestamp,
                              kWholeFrameFlags | task->field | stand_in,
                              task->substitute == kTaskSubstitute || (out->slice_lines == 0 && !repeat));
    lock.lock();
    if (repeat)
      g_repeated[out->index & 1].fetch_add(1);
    // This frame is kept for the readers behind and a repeat. A node with
    // fewer than three buffers cannot spare one: its frame goes straight
    // back (a repeat then reads a slot the board may be filling).
    if (task->substitute == kTaskDriverFrame) {
      capture_keep_published(out, task->addr);
      out->held_field = task->field;
    }
  } else if (!repeat) {
    // A repeat that finds no frame or too much work is not missed: the frame went out before.
    capture_count_drop(out);
    if (task->substitute == kTaskDriverFrame)
      requeue = task->addr;
  }
  if (requeue)
    capture_requeue(out, requeue, true);
  out->pending--;
  task->busy = false;
  return nullptr;
}

int stream_queue_buf(CaptureOutput* out, uint8_t* addr, uint32_t length, uint32_t timestamp, int index,
                     int substitute, uint32_t field) {
  if (index < 0 || index >= kMaxCaptureBufs) {
    log_printf("%s: i=%d exceed MAX_CAPTURE_BUFS(%d)\n", "stream_queue_buf", index, kMaxCaptureBufs);
    return -1;
  }
  if (stream_queue_readers(&out->queue) == 0)
    return -1;
  CaptureTask* task = nullptr;
  {
    std::lock_guard<std::mutex> g(g_pending);
    if (substitute) {
      for (auto& t : out->pool)
        if (!t.busy) {
          task = &t;
          break;
        }
      if (!task) {
        // Every record is with the worker, which would drop this frame anyway.
        if (substitute != kTaskRepeat) {
          g_dropped[out->index & 1]++;
          out->dropped.fetch_add(1);
        }
        return 0;
      }
    } else {
      task = &out->tasks[index];
    }
    task->out = out;
    task->addr = addr;
    task->length = length;
    task->timestamp = timestamp;
    task->substitute = substitute;
    task->field = substitute == kTaskDriverFrame ? field : 0;
    task->busy = true;
    out->pending++;
  }
  while (Worker_add_task(out->worker, osdTaskFunc, task) < 0) {
    if (quit_code_get()) {
      std::lock_guard<std::mutex> g(g_pending);
      out->pending--;
      task->busy = false;
      return -1;
    }
    msleep(20);
  }
  return 0;
}

int capture_queue_repeat(CaptureOutput* out, uint32_t timestamp) {
  return stream_queue_buf(out, nullptr, out->frame_size, timestamp, 0, kTaskRepeat);
}

bool capture_frame_is_black(const uint8_t* frame, uint32_t frame_size, const v4l2_format* fmt) {
  const v4l2_pix_format& p = fmt->fmt.pix;
  const uint32_t step = p.bytesperline + 4;
  if (p.pixelformat == V4L2_PIX_FMT_UYVY) {
    for (uint32_t pos = 0; pos + 4 <= frame_size; pos += step) {
      const uint8_t* s = frame + pos;
      if (s[0] != 0x80 || s[2] != 0x80 || s[1] > 16 || s[3] > 16)
        return false;
    }
    return true;
  }
  if (p.pixelformat == V4L2_PIX_FMT_NV12) {
    const uint32_t luma = p.bytesperline * p.height;
    for (uint32_t pos = 0; pos + 4 < luma; pos += step) {
      const uint32_t c = luma + (pos / 2 & ~1u);
      if (c + 2 > frame_size)
        break;
      if (frame[pos] > 16 || frame[pos + 1] > 16 || frame[c] != 0x80 || frame[c + 1] != 0x80)
        return false;
    }
    return true;
  }
  return false;
}

int capture_dequeue(CaptureOutput* out, int interlaced) {
  v4l2_buffer b = {};
  b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  b.memory = V4L2_MEMORY_USERPTR;
  if (dev_ioctl(out->node->fd, VIDIOC_DQBUF, &b) < 0) {
    capture_perror("VIDIOC_DQBUF");
    return -1;
  }
  // The buffer must be one of ours: a ring slot at its index's offset.
  const uintptr_t ptr = uintptr_t(b.m.userptr) - out->user_offset;
  const uintptr_t base = uintptr_t(out->ring_base);
  const uint64_t offset = ptr - base;
  if (ptr < base || b.index >= out->node->buf_count || offset != uint64_t(b.index) * out->frame_size ||
      offset + out->frame_size > out->ring_size || b.bytesused > out->frame_size) {
    log_printf("capture%c: driver returned a bad buffer index=%u userptr=%lx bytesused=%u\n", 'A' + out->index,
               b.index, static_cast<unsigned long>(b.m.userptr), b.bytesused);
    return -2;
  }
  uint8_t* addr = reinterpret_cast<uint8_t*>(ptr);
  const uint32_t phys = out->ring_phys + uint32_t(offset);
  const uint32_t length = b.bytesused ? b.bytesused : out->frame_size;

  if (out->blank_countdown.load()) {
    if (!capture_frame_is_black(addr, out->frame_size, out->fmt)) {
      out->blank_countdown.store(0);
    } else {
      const uint8_t left = uint8_t(out->blank_countdown.load() - 1);
      out->blank_countdown.store(left);
      if (left == 0) {
        log_printf("all-blank frames triggered reset\n");
        out->reset_request = 1;
      }
    }
  }

  const v4l2_pix_format& p = out->fmt->fmt.pix;
  if (interlaced && (out->flip & 1) && out->frame_size <= 0xD8000 &&
      (p.field == V4L2_FIELD_INTERLACED_BT || p.field == V4L2_FIELD_INTERLACED ||
       p.field == V4L2_FIELD_INTERLACED_TB) &&
      p.height > 1)
    dma_copy_2d(phys, phys + p.bytesperline, p.bytesperline, int32_t(p.bytesperline), int32_t(p.bytesperline),
                p.height - 1);

  const uint32_t ts = uint32_t(b.timestamp.tv_sec);
  const int32_t rel = int32_t(ts - out->last_ts);
  if (out->last_addr && rel < 900)
    log_printf("frame too soon! early interrupt? rel=%d ms\n", rel / 90);
  out->last_ts = ts;
  out->last_addr = addr;
  // A field-by-field capture: which field the buffer holds, for the encoder
  // that weaves the pairs.
  uint32_t field = 0;
  if (p.field == V4L2_FIELD_ALTERNATE)
    field = b.field == V4L2_FIELD_BOTTOM ? kEntryBottomField : b.field == V4L2_FIELD_TOP ? kEntryTopField : 0;
  if (stream_queue_buf(out, addr, length, ts, int(b.index), kTaskDriverFrame, field) < 0)
    return -1;
  return int(b.index);
}

int capture_drop_filled(CaptureOutput* out) {
  int n = 0;
  for (uint32_t k = 0; k < out->node->buf_count; k++) {
    pollfd one = {out->node->fd, POLLIN, 0};
    if (dev_poll(&one, 1, 0) <= 0 || !(one.revents & POLLIN))
      break;
    v4l2_buffer b = {};
    b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    b.memory = V4L2_MEMORY_USERPTR;
    if (dev_ioctl(out->node->fd, VIDIOC_DQBUF, &b) < 0) {
      capture_perror("VIDIOC_DQBUF");
      break;
    }
    capture_count_drop(out);
    ++n;
  }
  if (n != 0)
    log_printf("capture%c: %d captured frames dropped with the pipeline\n", 'A' + out->index, n);
  return n;
}

void capture_blank_fill(uint8_t* virt, uint32_t phys, const v4l2_format* fmt) {
  const v4l2_pix_format& p = fmt->fmt.pix;
  if (p.height == 0 || p.bytesperline == 0)
    return;
  if (p.pixelformat == V4L2_PIX_FMT_UYVY) {
    for (uint32_t i = 0; i + 4 <= p.bytesperline; i += 4) {
      const uint32_t w = 0x10801080;
      memcpy(virt + i, &w, 4);
    }
    if (p.height > 1)
      dma_copy_2d(phys + p.bytesperline, phys, p.bytesperline, int32_t(p.bytesperline), 0, p.height - 1);
  } else if (p.pixelformat == V4L2_PIX_FMT_NV12) {
    const uint32_t luma = p.bytesperline * p.height;
    memset(virt, 16, p.bytesperline);
    memset(virt + luma, 128, p.bytesperline);
    if (p.height > 1)
      dma_copy_2d(phys + p.bytesperline, phys, p.bytesperline, int32_t(p.bytesperline), 0, p.height - 1);
    if (p.height / 2 > 1)
      dma_copy_2d(phys + luma + p.bytesperline, phys + luma, p.bytesperline, int32_t(p.bytesperline), 0,
                  p.height / 2 - 1);
  }
}
