// The frame loop between two builds of the capture pipeline: events,
// frames, reader changes, settings changes, time-outs and slices.
#include <linux/videodev2.h>
#include <poll.h>

#include <cstddef>
#include <cstring>

#include "capture/capture_internal.h"
#include "capture/capture_log.h"
#include "capture/capture_thread_state.h"
#include "capture/burnin.h"
#include "core/gpio.h"
#include "core/param_block.h"
#include "core/quit.h"
#include "core/soc.h"
#include "core/stream.h"
#include "core/util.h"
#include "platform/dev.h"
#include "platform/v4l2_board.h"

namespace capture_thread {

namespace {

// A resizer line-count event: one slice of a frame committed at its offset.
void capture_slice_event(CaptureThread& t, CaptureOutput& o, const v4l2_event& ev) {
  RszSliceEventData d;
  memcpy(&d, ev.u.data, sizeof(d));
  const uint32_t pitch = o.fmt->fmt.pix.bytesperline;
  const uint32_t height = o.fmt->fmt.pix.height;
  if (!o.slice_lines || !o.frame_size || d.buffer_index >= t.node[o.index].buf_count || d.line_count == 0 ||
      d.line_count > height) {
    log_printf("capture%c: bad slice event index=%u lines=%u\n", 'A' + o.index, d.buffer_index, d.line_count);
    return;
  }
  if (d.line_count == o.slice_lines || d.line_count <= o.slice_progress)
    o.slice_progress = 0;  // a new frame (or its first slice was lost)
  const uint32_t progress = o.slice_progress;
  const uint32_t offset = progress * pitch + d.buffer_index * o.frame_size;
  const uint64_t length = uint64_t(d.line_count - progress) * pitch * 3 / 2;
  uint32_t flags = 0x2;
  if (progress == 0)
    flags |= 0x1;
  if (d.end_of_frame)
    flags |= 0x4;
  // The first slice of a frame retires what the slot held before; the later
  // ones (whose spans reach into each other's) keep the frame's earlier slices.
  if (offset + length <= o.ring_size)
    ringbuffer_commit_at_mode(&o.queue, offset, uint32_t(length), d.time_90k, flags, progress == 0);
  o.slice_progress = d.line_count;
}

// Whether frames of the output are still with the worker.
bool frames_with_worker(const CaptureOutput& o) {
  std::lock_guard<std::mutex> g(capture_pending_lock());
  return o.pending > 0;
}

// The node of an output in error holds no buffer to fill. While frames are
// with the worker it gets their buffers back; with none pending (looked at
// again after the count, as the worker may have just given one back) no
// buffer will ever come.
bool capture_node_starved(CaptureThread& t, CaptureOutput& o) {
  if (frames_with_worker(o))
    return false;
  pollfd again = {t.node[o.index].fd, POLLIN, 0};
  return dev_poll(&again, 1, 0) > 0 && (again.revents & POLLERR) && !(again.revents & POLLIN);
}

// An output whose node failed (what names the failure in the log line) is
// disabled. Nobody reading it, it stays off until a reader attaches; a
// reader still waiting for its frames gets it back through a new pipeline.
// A pipeline whose output fails again before its first frame is rebuilt
// after a pause, not in a loop.
Next capture_output_failed(CaptureThread& t, CaptureOutput& o, const char* what) {
  if (o.enabled.load())
    log_printf("disable %s\n", what);
  o.enabled.store(false);
  const int readers = stream_queue_readers(&o.queue);
  if (readers == 0)
    return Next::kContinue;
  log_printf("capture%c: output stopped with %d readers, rebuilding\n", 'A' + o.index, readers);
  if (t.failed_builds[o.index]++ > 0)
    msleep(1000);
  return Next::kAgain;
}

}  // namespace

// Steps of the frame loop. A step that returns Next ends the loop with that
// result unless it is kContinue.

// The descriptors the loop waits on: both outputs, the event FIFO, the
// resizer's and the decoder's events.
void poll_set(CaptureThread& t, pollfd (&pfd)[5]) {
    pfd[0] = {t.out[0].enabled.load() ? t.node[0].fd : -1, POLLIN, 0};
  pfd[1] = {t.out[1].enabled.load() ? t.node[1].fd : -1, POLLIN, 0};
  pfd[2] = {t.fifo_fd, POLLIN, 0};
  pfd[3] = {t.rsz.fd, POLLPRI, 0};
  pfd[4] = {t.ahd ? -1 : t.dec.fd, POLLPRI, 0};
}

// A changed flip or crop takes a new pipeline (a flip's field order after
// ten time-outs at most).
Next check_flip_and_crop(CaptureThread& t) {
  uint32_t flip[2];
  uint16_t crop[2][4];
  bool changed = false;
  for (int i = 0; i < 2; i++) {
    flip[i] = p8(t.params->video[i].flip) & 3;
    changed |= flip[i] != t.latched_flip[i];
    for (int k = 0; k < 4; k++) {
      crop[i][k] = crop_word(t.params, i, k);
      changed |= crop[i][k] != t.latched_crop[i][k];
    }
  }
  if (changed) {
    for (int i = 0; i < 2; i++)
      log_printf("  flip%c %d->%d  crop%c %d,%d %dx%d  %d,%d %dx%d\n", 'A' + i, int(t.latched_flip[i]),
                 int(flip[i]), 'A' + i, t.latched_crop[i][0], t.latched_crop[i][1], t.latched_crop[i][2],
                 t.latched_crop[i][3], crop[i][0], crop[i][1], crop[i][2], crop[i][3]);
    if (((flip[0] ^ t.latched_flip[0]) & 1) || ((flip[1] ^ t.latched_flip[1]) & 1))
      t.input_changed = 10;
    return Next::kAgain;
  }
  return Next::kContinue;
}

// A changed standard or input takes a new pipeline (input 1 to 7 excepted).
Next check_input_choice(CaptureThread& t) {
  const int want_std = p8(t.params->capture_standard);
  if (want_std != t.cur_std) {
    log_printf("standard changed to %s\n", want_std == 5 ? "NTSC" : "PAL");
    return Next::kAgain;
  }
  const int want_input = p8(t.params->capture_input);
  if (want_input != t.cur_input) {
    if (t.cur_input == 1 && want_input == 7) {
      if (!t.input_1to7_logged)
        log_printf("video input changed from %d to %d\n", t.cur_input, want_input);
      t.input_1to7_logged = true;
    } else {
      log_printf("video input changed from %d to %d\n", t.cur_input, want_input);
      return Next::kAgain;
    }
  }
  return Next::kContinue;
}

// Once a second: the analogue decoder's standard, the audio rate, the AHD signal.
Next check_input_status(CaptureThread& t) {
  const uint32_t now = timestamp_now();
  if (uint32_t(now - t.last_check) > 90000) {
    t.last_check = now;
    if (!t.ahd) {
      if (t.cur_input == 1 || t.cur_input == 2) {
        v4l2_std_id code = 0;
        if (dev_ioctl(t.dec.fd, VIDIOC_QUERYSTD, &code) < 0) {
          capture_perror("VIDIOC_QUERYSTD");
        } else if (code != t.comp_std) {
          t.cur_input = -1;
          return Next::kAgain;
        }
      }
      if (p8(t.params->audio_input) == 2)
        set_audio_rate(t.params, 48000);
    } else if (enum_current_input(t) == 0) {
      if (!input_has_signal(t)) {
        log_printf("AHD reported no signal  force=%d\n", forced_mode(t));
        captureSetVideoStatus(0);
      } else {
        captureSetVideoStatus(1 | ((t.input_rec.status & kInputStatusTypeMask) >> 11));
      }
    }
  }
  return Next::kContinue;
}

// The decoder's events: a source change takes a new pipeline unless the timings stayed.
Next take_decoder_events(CaptureThread& t) {
  bool rebuild_due = false;
  for (;;) {
    pollfd one = {t.dec.fd, POLLPRI, 0};
    if (dev_poll(&one, 1, 0) <= 0 || !(one.revents & POLLPRI))
      break;
    v4l2_event ev = {};
    if (dev_ioctl(t.dec.fd, VIDIOC_DQEVENT, &ev) < 0) {
      capture_perror("VIDIOC_DQEVENT");
      break;
    }
    if (ev.type == kDecoderEventSourceChange) {
      v4l2_dv_timings dv = {};
      const bool digital = t.cur_input == 0 || t.cur_input == 3 || t.cur_input == 4;
      if (captureGetVideoStatus() != 0 && digital && dev_ioctl(t.dec.fd, VIDIOC_QUERY_DV_TIMINGS, &dv) == 0 &&
          memcmp(&dv.bt, &t.bt_in_use, sizeof(dv.bt)) == 0)
        log_printf("timings didn't change\n");
      else
        rebuild_due = true;
    } else if (ev.type == kDecoderEventAudioRate) {
      if (p8(t.params->audio_input) == 2)
        set_audio_rate(t.params, 48000);
    } else if (ev.type != kDecoderEventHotplug) {
      log_printf("event type=%x pending=%u\n", ev.type, ev.pending);
    }
  }
  return rebuild_due ? Next::kAgain : Next::kContinue;
}

// The resizer's slice events of either output.
void take_resizer_events(CaptureThread& t) {
  for (;;) {
    pollfd one = {t.rsz.fd, POLLPRI, 0};
    if (dev_poll(&one, 1, 0) <= 0 || !(one.revents & POLLPRI))
      break;
    v4l2_event ev = {};
    if (dev_ioctl(t.rsz.fd, VIDIOC_DQEVENT, &ev) < 0) {
      capture_perror("VIDIOC_DQEVENT");
      break;
    }
    if (ev.type == kRszEventOutputA)
      capture_slice_event(t, t.out[0], ev);
    else if (ev.type == kRszEventOutputB)
      capture_slice_event(t, t.out[1], ev);
  }
}

// The frames ready on either output.
Next take_frames(CaptureThread& t, const pollfd (&pfd)[5]) {
  for (int i = 0; i < 2; i++) {
    CaptureOutput& o = t.out[i];
    const short re = pfd[i].revents;
    if (re & POLLIN) {
      const int r = capture_dequeue(&o, t.interlaced == 1);
      if (r == -2)
        return Next::kAgain;
      if (r >= 0)
        t.failed_builds[i] = 0;
      else if (capture_output_failed(t, o, i == 0 ? "streamA POLLIN" : "streamB POLLIN") == Next::kAgain)
        return Next::kAgain;
      if (o.reset_request) {
        o.reset_request = 0;
        t.black_armed = false;
        t.disarmed_input = p8(t.params->capture_input);
        t.disarmed_std = p8(t.params->capture_standard);
        t.cur_input = -2;
        return Next::kAgain;
      }
    } else if (re & POLLERR) {
      if (capture_node_starved(t, o)) {
        if (capture_output_failed(t, o, i == 0 ? "StreamA POLLERR" : "StreamB POLLERR") == Next::kAgain)
          return Next::kAgain;
      } else {
        msleep(10);
      }
    }
  }
  return Next::kContinue;
}

// A frame that is not black re-arms the black-start reset.
void rearm_black_start(CaptureThread& t) {
  if (!t.black_armed && t.out[0].blank_countdown.load() == 0 && t.out[1].blank_countdown.load() == 0 &&
      (t.out[0].last_addr || t.out[1].last_addr)) {
    for (int i = 0; i < 2; i++)
      if (t.out[i].last_addr && !capture_frame_is_black(t.out[i].last_addr, t.out[i].frame_size, t.out[i].fmt))
        t.black_armed = true;
  }
}

// A stream attached or detached, or the capture settings changed.
namespace {

// An output stopped when its last reader left, started again for a new
// reader in the mode it had: the other output streams on untouched (a
// rebuild would stop it too, and lose a recording's pictures). false when
// the output needs a new pipeline.
bool resume_output(CaptureThread& t, CaptureOutput& o) {
  const int i = o.index;
  if (o.frame_size == 0 || t.node[i].fd < 0 || t.node[i].buf_count == 0 || !t.out[1 - i].enabled.load() ||
      !capture_output_in_mode(o, capture_mode_get(i)) || !capture_output_in_mode(t.out[1 - i], capture_mode_get(1 - i)))
    return false;
  if (frames_with_worker(o))
    return false;
  capture_lock_pair();
  const bool ok = capture_start_output(t, i);
  capture_unlock_pair();
  if (!ok)
    return false;
  o.last_addr = nullptr;
  o.enabled.store(true);
  log_printf("stream%c resumed\n", 'A' + i);
  capture_log_running(t);
  return true;
}

}  // namespace

Next take_fifo_event(CaptureThread& t) {
  void* msg = nullptr;
  if (Fifo_get_nonblocking(t.fifo, &msg) != 0 || !msg)
    return Next::kContinue;
  bool handled = false;
  for (int i = 0; i < 2; i++) {
    CaptureOutput& o = t.out[i];
    if (msg != &o.queue)
      continue;
    handled = true;
    const int readers = stream_queue_readers(&o.queue);
    log_printf("stream%c attached %d\n", 'A' + i, readers);
    if (!o.enabled.load() && readers > 0 && resume_output(t, o))
      continue;
    if ((!o.enabled.load() || capture_mode_changed()) && readers > 0)
      return Next::kAgain;
    if (o.enabled.load() && readers == 0) {
      o.enabled.store(false);
      int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
      if (dev_ioctl(t.node[i].fd, VIDIOC_STREAMOFF, &type) < 0)
        capture_perror(i == 0 ? "stream A VIDIOC_STREAMOFF" : "stream B VIDIOC_STREAMOFF");
    }
  }
  if (!handled) {
    if (msg == capture_settings_marker()) {
      log_printf("capture settings changed\n");
      return Next::kAgain;
    }
    log_printf("Capture event fifo: unexpected %p\n", msg);
  }
  return Next::kContinue;
}

// Everything that woke the loop, in order.
Next handle_ready(CaptureThread& t, const pollfd (&pfd)[5]) {
  if (pfd[4].revents & POLLPRI) {
    const Next n = take_decoder_events(t);
    if (n != Next::kContinue)
      return n;
  }
  if (pfd[3].revents & POLLPRI)
    take_resizer_events(t);
  const Next n = take_frames(t, pfd);
  if (n != Next::kContinue)
    return n;
  rearm_black_start(t);
  return (pfd[2].revents & POLLIN) ? take_fifo_event(t) : Next::kContinue;
}

// Nothing came in 250 ms: the last frames are repeated, and a capture that
// stays stuck is built anew.
Next handle_timeout(CaptureThread& t) {
  if (gpio_sleep_requested())
    return Next::kAgain;
  if (!t.out[0].enabled.load() && !t.out[1].enabled.load())
    return Next::kContinue;
  log_printf("capture timeout %d, streams enabled %d %d, changelock=%d input_changed=%d\n", t.stuck,
             int(t.out[0].enabled.load()), int(t.out[1].enabled.load()), 0, int(t.input_changed));
  if (t.input_changed) {
    t.input_changed--;
    t.cur_input = -1;
    return Next::kAgain;
  }
  const uint32_t ts = timestamp_now();
  for (int i = 0; i < 2; i++) {
    CaptureOutput& o = t.out[i];
    if (!o.enabled.load() || !o.last_addr)
      continue;
    o.last_ts = ts;
    capture_queue_repeat(&o, ts);
  }
  if (captureGetVideoStatus() != 0) {
    t.stuck++;
    if (t.ahd && t.stuck == 4) {
      log_printf("Capture appears stuck, reinit\n");
      t.cur_input = -2;
      return Next::kAgain;
    }
    if (!t.ahd && t.stuck == 8)
      return Next::kAgain;
  }
  return Next::kContinue;
}

// The frame loop. Returns when a rebuild (kAgain) or the end (kQuit) is due.
Next frame_loop(CaptureThread& t) {
  for (;;) {
    if (capture_quit_requested())
      return Next::kQuit;
    pollfd pfd[5] = {};
    poll_set(t, pfd);
    capture_apply_picture_controls(t.dec.fd, &t.controls, t.params, t.ahd);
    Next n = check_flip_and_crop(t);
    if (n == Next::kContinue)
      n = check_input_choice(t);
    if (n == Next::kContinue)
      n = check_input_status(t);
    if (n != Next::kContinue)
      return n;
    n = dev_poll(pfd, 5, 250) > 0 ? handle_ready(t, pfd) : handle_timeout(t);
    if (n != Next::kContinue)
      return n;
  }
}

}  // namespace capture_thread
