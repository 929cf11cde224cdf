// The resizer's two capture nodes ("DAVINCI VIDEO RSZ output" on /dev/video0,
// "DAVINCI VIDEO RSZB output" on /dev/video1): capture format, user-pointer
// buffers from the arena, queueing and streaming; input, standard and
// control requests go on to the decoder as the capture driver does.
#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "platform/arena.h"
#include "platform/sim/capture_state.h"
#include "platform/sim/dev_sim.h"

namespace capsim {
namespace {

// Sets errno and returns -1, the failure return every handler below uses.
int fail(int err) {
  errno = err;
  return -1;
}

// Row pitch rounded up to a multiple of 32 bytes, at one byte a pixel for NV12's luma plane and
// two for UYVY. Example: UYVY at width 1918 needs 3836 bytes, and (3836 + 31) & ~31 gives 3840.
uint32_t min_pitch(uint32_t width, uint32_t pixfmt) {
  const uint32_t bpp = pixfmt == V4L2_PIX_FMT_NV12 ? 1 : 2;
  return (width * bpp + 31) & ~31u;
}

// Computes the product in 64 bits. NV12 adds a half-height interleaved chroma plane at the same
// pitch, so a 1920 pitch at 1080 lines gives 2073600 * 3 / 2 = 3110400 bytes.
uint32_t image_size(const v4l2_pix_format& f) {
  const uint64_t s = uint64_t(f.bytesperline) * f.height;
  return uint32_t(f.pixelformat == V4L2_PIX_FMT_NV12 ? s * 3 / 2 : s);
}

// The driver's adjustment of a requested format.
void adjust_format(v4l2_pix_format& f) {
  // Only UYVY and NV12 are kept, the same two that ENUM_FMT lists. Any other request becomes UYVY.
  if (f.pixelformat != V4L2_PIX_FMT_NV12 && f.pixelformat != V4L2_PIX_FMT_UYVY)
    f.pixelformat = V4L2_PIX_FMT_UYVY;
  // Rounded up to even, then clamped. A width of 33 becomes 34, and a width of 10 becomes 32.
  f.width = std::clamp<uint32_t>((f.width + 1) & ~1u, 32, 4096);
  f.height = std::clamp<uint32_t>((f.height + 1) & ~1u, 16, 4096);
  if (f.field > V4L2_FIELD_INTERLACED_BT || f.field == V4L2_FIELD_ANY)
    f.field = V4L2_FIELD_NONE;
  const uint32_t minp = min_pitch(f.width, f.pixelformat);
  // A requested pitch is kept only if it is at least the minimum, a multiple of 32 and at most
  // 16384; otherwise the minimum is used. sizeimage follows from the pitch, so a wider pitch
  // raises the buffer size QBUF demands.
  if (f.bytesperline < minp || (f.bytesperline & 31) || f.bytesperline > 16384)
    f.bytesperline = minp;
  f.sizeimage = image_size(f);
  f.colorspace = V4L2_COLORSPACE_SMPTE170M;
  f.priv = 0;
}

// The stored completion record is reused only for a done or program-held buffer, so it keeps its
// sequence, stamp, bytesused, field and error flag. Index, pointer and length come from the slot,
// and QUEUED/DONE are recomputed from the state, so stale flags never show.
void fill_buffer_info(const CaptureNode& n, int index, v4l2_buffer& out) {
  const CapBuffer& cb = n.bufs[size_t(index)];
  if (cb.state == BufState::kDone || cb.state == BufState::kUser) {
    out = cb.done;
  } else {
    out = v4l2_buffer{};
  }
  out.index = uint32_t(index);
  out.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  out.memory = V4L2_MEMORY_USERPTR;
  out.m.userptr = cb.userptr;
  out.length = cb.length;
  out.flags &= ~(V4L2_BUF_FLAG_QUEUED | V4L2_BUF_FLAG_DONE);
  if (cb.state == BufState::kQueued || cb.state == BufState::kActive)
    out.flags |= V4L2_BUF_FLAG_QUEUED;
  if (cb.state == BufState::kDone)
    out.flags |= V4L2_BUF_FLAG_DONE;
}

class VideoNode : public SimDevice {
public:
  explicit VideoNode(int output) : output_(output) {}

  // The minor number is the output index, 0 or 1.
  void dev_numbers(unsigned& major, unsigned& minor) override {
    major = kV4lMajor;
    minor = unsigned(output_);
  }

  short poll_events(DevFile& f) override {
    Board& b = board();
    std::lock_guard<std::mutex> guard(b.lock);
    const CaptureNode& n = b.nodes[output_];
    if (!n.done.empty())
      return POLLIN | POLLRDNORM;
    // Nothing to wait for: not streaming, or every buffer is with the program.
    if (!n.streaming || (n.queued.empty() && !n.active))
      return POLLERR;
    return 0;
  }

  // Every request runs under the board lock. Injected failure rules are checked before anything
  // else, so they also reach requests passed on to the decoder.
  int ioctl(DevFile& f, unsigned long request, void* arg) override {
    Board& b = board();
    BoardLock guard(b);
    if (fail_check(b, f.path, request))
      return -1;
    // Only STREAMON and STREAMOFF may come without an argument.
    if (!arg && request != VIDIOC_STREAMON && request != VIDIOC_STREAMOFF)
      return fail(EFAULT);
    CaptureNode& n = b.nodes[output_];
    switch (request) {
      case VIDIOC_QUERYCAP: {
        auto* cap = static_cast<v4l2_capability*>(arg);
        *cap = v4l2_capability{};
        std::strcpy(reinterpret_cast<char*>(cap->driver), "vpfe-capture");
        std::strcpy(reinterpret_cast<char*>(cap->card),
                    output_ ? "DAVINCI VIDEO RSZB output" : "DAVINCI VIDEO RSZ output");
        std::strcpy(reinterpret_cast<char*>(cap->bus_info), "platform:vpfe-capture");
        cap->version = 0x020626;
        cap->device_caps = V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING;
        cap->capabilities = cap->device_caps | V4L2_CAP_DEVICE_CAPS;
        return 0;
      }
      case VIDIOC_ENUM_FMT: {
        auto* d = static_cast<v4l2_fmtdesc*>(arg);
        if (d->type != V4L2_BUF_TYPE_VIDEO_CAPTURE || d->index > 1)
          return fail(EINVAL);
        const uint32_t index = d->index;
        *d = v4l2_fmtdesc{};
        d->index = index;
        d->type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        d->pixelformat = index == 0 ? V4L2_PIX_FMT_UYVY : V4L2_PIX_FMT_NV12;
        std::strcpy(reinterpret_cast<char*>(d->description), index == 0 ? "YUV 4:2:2 (UYVY)" : "Y/CbCr 4:2:0 (NV12)");
        return 0;
      }
      case VIDIOC_G_FMT:
      case VIDIOC_S_FMT:
      case VIDIOC_TRY_FMT: {
        auto* fmt = static_cast<v4l2_format*>(arg);
        if (fmt->type != V4L2_BUF_TYPE_VIDEO_CAPTURE)
          return fail(EINVAL);
        if (request == VIDIOC_G_FMT) {
          fmt->fmt.pix = n.fmt;
          return 0;
        }
        // The format can change only while no buffers exist; REQBUFS with count 0 empties them.
        // TRY_FMT adjusts the caller's copy without storing it.
        if (request == VIDIOC_S_FMT && (n.streaming || !n.bufs.empty()))
          return fail(EBUSY);
        adjust_format(fmt->fmt.pix);
        if (request == VIDIOC_S_FMT)
          n.fmt = fmt->fmt.pix;
        return 0;
      }
      // Only user-pointer memory is accepted. Streaming is stopped, waiting out a frame being
      // written, and all slots and queues are dropped before the new count is allocated; each new
      // slot takes CapBuffer's default value.
      case VIDIOC_REQBUFS: {
        auto* req = static_cast<v4l2_requestbuffers*>(arg);
        if (req->type != V4L2_BUF_TYPE_VIDEO_CAPTURE || req->memory != V4L2_MEMORY_USERPTR)
          return fail(EINVAL);
        stop(b, n, guard);
        n.bufs.clear();
        n.queued.clear();
        n.done.clear();
        // The clamped count is written back so the caller sees how many slots exist.
        req->count = std::min<uint32_t>(req->count, kMaxBuffers);
        n.bufs.resize(req->count);
        req->capabilities = V4L2_BUF_CAP_SUPPORTS_USERPTR;
        return 0;
      }
      case VIDIOC_QUERYBUF: {
        auto* buf = static_cast<v4l2_buffer*>(arg);
        if (buf->type != V4L2_BUF_TYPE_VIDEO_CAPTURE || buf->index >= n.bufs.size())
          return fail(EINVAL);
        fill_buffer_info(n, int(buf->index), *buf);
        return 0;
      }
      case VIDIOC_QBUF: {
        auto* buf = static_cast<v4l2_buffer*>(arg);
        if (buf->type != V4L2_BUF_TYPE_VIDEO_CAPTURE || buf->memory != V4L2_MEMORY_USERPTR ||
            buf->index >= n.bufs.size())
          return fail(EINVAL);
        CapBuffer& cb = n.bufs[buf->index];
        // Only a buffer held by the program can be queued, so queuing the same index twice fails
        // with EINVAL.
        if (cb.state != BufState::kUser)
          return fail(EINVAL);
        if (!buf->m.userptr || buf->length < n.fmt.sizeimage)
          return fail(EINVAL);
        // The driver writes by physical address: the whole buffer must be contiguous memory.
        const uint32_t phys = arena_phys(reinterpret_cast<const void*>(buf->m.userptr));
        if (!phys || !arena_range_ok(phys, buf->length))
          return fail(EFAULT);
        // The pointer and length are taken at each queuing, so a slot may point at different
        // memory each time.
        cb.userptr = buf->m.userptr;
        cb.length = buf->length;
        cb.state = BufState::kQueued;
        n.queued.push_back(int(buf->index));
        buf->flags = V4L2_BUF_FLAG_QUEUED;
        // Wakes the producer, which may be idle for lack of a queued buffer.
        b.cv.notify_all();
        return 0;
      }
      case VIDIOC_DQBUF: {
        auto* buf = static_cast<v4l2_buffer*>(arg);
        if (buf->type != V4L2_BUF_TYPE_VIDEO_CAPTURE || buf->memory != V4L2_MEMORY_USERPTR)
          return fail(EINVAL);
        // Waits in 100 ms steps and rechecks streaming, so a STREAMOFF from another thread ends a
        // blocked DQBUF with EINVAL.
        while (n.done.empty()) {
          if (!n.streaming)
            return fail(EINVAL);
          if (f.flags & O_NONBLOCK)
            return fail(EAGAIN);
          b.cv.wait_for(guard.lock(), std::chrono::milliseconds(100));
        }
        const int index = n.done.front();
        n.done.pop_front();
        // The slot is marked as held by the program before its information is filled, so the reply
        // shows neither QUEUED nor DONE.
        n.bufs[size_t(index)].state = BufState::kUser;
        fill_buffer_info(n, index, *buf);
        // The bad-buffer fault is used up by one dequeue. Kind 1 reports an index one past the
        // last slot, kind 2 moves the pointer one row on, and kind 3 claims one row more than the
        // image holds.
        switch (std::exchange(b.bad_buffer, 0)) {
          case 1: buf->index = uint32_t(n.bufs.size()); break;
          case 2: buf->m.userptr += n.fmt.bytesperline; break;
          case 3: buf->bytesused = n.fmt.sizeimage + n.fmt.bytesperline; break;
          default: break;
        }
        return 0;
      }
      case VIDIOC_STREAMON: {
        if (arg && *static_cast<int*>(arg) != V4L2_BUF_TYPE_VIDEO_CAPTURE)
          return fail(EINVAL);
        // Streaming needs buffers, and EPIPE is returned if the chain to this output is not
        // enabled.
        if (n.bufs.empty())
          return fail(EINVAL);
        if (!chain_enabled(b, output_))
          return fail(EPIPE);
        // A repeated STREAMON changes nothing. Only the first one resets the sequence and field
        // counters.
        if (!n.streaming) {
          n.streaming = true;
          n.sequence = 0;
          n.next_field = 0;
          b.cv.notify_all();
        }
        return 0;
      }
      case VIDIOC_STREAMOFF:
        if (arg && *static_cast<int*>(arg) != V4L2_BUF_TYPE_VIDEO_CAPTURE)
          return fail(EINVAL);
        stop(b, n, guard);
        return 0;
      default:
        break;
    }
    const int r = decoder_ioctl(b, request, arg);
    // A decoder result of 1 means the request was not handled there either.
    return r == 1 ? fail(ENOTTY) : r;
  }

  void on_close(DevFile& f) override {
    Board& b = board();
    BoardLock guard(b);
    // The last close releases the queue, as the driver does.
    if (--opens_ == 0) {
      CaptureNode& n = b.nodes[output_];
      stop(b, n, guard);
      n.bufs.clear();
    }
  }
  int on_open(DevFile& f) override {
    Board& b = board();
    // A plain lock_guard is used rather than BoardLock, so an open never flushes pending
    // notifications.
    std::lock_guard<std::mutex> guard(b.lock);
    opens_++;
    return 0;
  }

private:
  // Stops streaming and takes every buffer back from the hardware (waiting
  // for a frame being written to finish).
  void stop(Board& b, CaptureNode& n, BoardLock& guard) {
    // The producer writes an active buffer without the lock and then marks its slot done, so
    // clearing queues or slots before active clears would leave it completing into a dropped slot.
    while (n.active)
      b.cv.wait(guard.lock());
    n.streaming = false;
    n.queued.clear();
    // Pictures written and never taken are lost with the stream.
    b.stats.missed[output_] += n.done.size();
    n.done.clear();
    // Every buffer returns to the program, so it can be queued again without a new REQBUFS.
    for (auto& cb : n.bufs)
      cb.state = BufState::kUser;
    // Pollers are woken to see POLLERR now that streaming has stopped.
    mark_notify(b, b.videos[output_]);
  }

  // Indexes b.nodes, b.videos and stats.missed.
  int output_;
  int opens_ = 0;
};

}  // namespace

std::shared_ptr<SimDevice> make_video_node(int output) { return std::make_shared<VideoNode>(output); }

}  // namespace capsim
