// Input detection by kind: digital timings, composite standards.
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

// Input detection by kind: pad format, interlace, rate and timings.
Next detect_input(CaptureThread& t) {
  // Picks detection by input number. Inputs 0, 3, 4 and 5, and input 1 when t.ahd is set, are
  // queried for digital timings; inputs 1 and 2 otherwise are handled as composite. A digital
  // input takes the queried BT.656/1120 timings when a signal is present, or a fixed 720x480
  // fallback, and programs them back into the decoder. A composite input queries the standard and
  // sets 720 wide, 480 or 576 lines, interlaced. Results go into the thread's rate, timings and
  // front-end size, and only the out_of_range exit returns anything but kContinue.
  const int in = t.cur_input;
  const bool digital = in == 0 || in == 3 || in == 4 || in == 5 || (t.ahd && in == 1);
  const bool composite = !t.ahd && (in == 1 || in == 2);
  if (digital) {
    v4l2_dv_timings dv = {};
    // Timings count only with a signal, a successful query and the BT.656/1120 type; otherwise the
    // fallback below is used.
    bool have = false;
    if (input_has_signal(t) && dev_ioctl(t.dec.fd, VIDIOC_QUERY_DV_TIMINGS, &dv) == 0 &&
        dv.type == V4L2_DV_BT_656_1120)
      have = true;
    // Rates are in thousandths of a frame per second: the log divides by 1000, so 59940 prints as
    // 59.94.
    int rate = 59940;
    if (have) {
      const v4l2_bt_timings& bt = dv.bt;
      // A pixel clock above 120 MHz leaves through out_of_range before any of the thread's fields
      // are changed.
      if (bt.pixelclock > 120000000)
        return out_of_range(t, dv);
      rate = decoder_update_fps(t.dec.fd, bt.interlaced ? 1 : 0, 59940);
      t.timings = CaptureTimings{bt.hbackporch, bt.hsync, bt.hfrontporch, bt.vbackporch, bt.vsync, bt.vfrontporch};
      // Totals include blanking; e.g. width 1920 with porches and sync of 88, 44 and 148 gives
      // 2200. An interlaced input also adds the second field's vertical blanking plus one line.
      const uint32_t tw = bt.width + bt.hfrontporch + bt.hsync + bt.hbackporch;
      uint32_t th = bt.height + bt.vfrontporch + bt.vsync + bt.vbackporch;
      if (bt.interlaced)
        th += bt.il_vfrontporch + bt.il_vsync + bt.il_vbackporch + 1;
      log_printf("dv timings: width=%d height=%d interlaced=%d (%dx%d) fps=%g \n", int(bt.width), int(bt.height),
                 int(bt.interlaced), int(tw), int(th), rate / 1000.0);
      log_printf("dv timings: h_fp=%d h_bp=%d hs=%d v_fp=%d v_bp=%d vs=%d pclk=%llu\n", int(bt.hfrontporch),
                 int(bt.hbackporch), int(bt.hsync), int(bt.vfrontporch), int(bt.vbackporch), int(bt.vsync),
                 static_cast<unsigned long long>(bt.pixelclock));
      if (bt.interlaced)
        log_printf("dv timings:            interlaced v_fp=%d v_bp=%d vs=%d\n", int(bt.il_vfrontporch),
                   int(bt.il_vbackporch), int(bt.il_vsync));
    } else {
      dv = v4l2_dv_timings{};
      dv.type = V4L2_DV_BT_656_1120;
      dv.bt.width = 720;
      dv.bt.height = 480;
      dv.bt.pixelclock = 27000000;
      dv.bt.hfrontporch = 16;
      dv.bt.hbackporch = 60;
      dv.bt.hsync = 62;
      dv.bt.vfrontporch = 9;
      dv.bt.vbackporch = 30;
      dv.bt.vsync = 6;
      const int reg = decoder_read_reg(t.dec.fd, t.i2c, 0x12);
      // When the register read succeeds, bit 0x08 of its value selects interlaced; a negative
      // result counts as progressive.
      dv.bt.interlaced = reg >= 0 && (reg & 0x08) ? 1 : 0;
      t.timings = CaptureTimings{};
    }
    t.rate = rate;
    t.bt_in_use = dv.bt;
    t.interlaced = dv.bt.interlaced ? 1 : 0;
    t.fe.width = dv.bt.width;
    t.fe.height = dv.bt.height;
    t.fe.field = dv.bt.interlaced ? V4L2_FIELD_INTERLACED : V4L2_FIELD_NONE;
    // The timings are programmed back whether queried or fallback; a failure is only logged and
    // detection continues.
    if (dev_ioctl(t.dec.fd, VIDIOC_S_DV_TIMINGS, &dv) < 0)
      capture_perror("VIDIOC_S_DV_TIMINGS");
    if ((in == 0 || in == 5) && p8(t.params->audio_input) == 2) {
      set_audio_rate(t.params, 48000);
      log_printf("digital audio rate %d\n", 48000);
    }
    return Next::kContinue;
  }
  if (composite) {
    // Without a signal, or when the query fails, the last standard kept in t.comp_std is used.
    if (input_has_signal(t)) {
      v4l2_std_id code = 0;
      if (dev_ioctl(t.dec.fd, VIDIOC_QUERYSTD, &code) < 0)
        capture_perror("VIDIOC_QUERYSTD");
      else
        t.comp_std = code;
    }
    // A code with neither 525- nor 625-line bits takes the NTSC pair.
    const bool is625 = t.comp_std & 0xFF06FF;
    const bool is525 = t.comp_std & 0xF900;
    // A code with both kinds of bits gets 576 lines and the 59940 rate.
    const uint32_t height = is625 ? 576 : 480;
    t.rate = is525 || !is625 ? 59940 : 50000;
    log_printf("composite std = %llx, %dx%d\n", static_cast<unsigned long long>(t.comp_std), 720, int(height));
    v4l2_std_id code = t.comp_std;
    // A zero standard is not sent to the decoder.
    if (code && dev_ioctl(t.dec.fd, VIDIOC_S_STD, &code) < 0)
      capture_perror("VIDIOC_S_STD");
    t.interlaced = 1;
    t.timings = CaptureTimings{};
    t.fe.width = 720;
    t.fe.height = height;
    t.fe.field = V4L2_FIELD_INTERLACED;
    return Next::kContinue;
  }
  log_printf("Invalid input %d\n", in);
  return Next::kContinue;
}

}  // namespace capture_thread
