/*
 * The gpio thread's loop and the steps it runs on each pass. It scans the keypad, turns settled
 * readings into a key code for the user interface, polls the keyboards, runs the video-lock alarm
 * when the settings enable it, drives the red LED blink, feeds the watchdog and suspends the board
 * on request. The debounce and alarm steps keep their state in records the caller owns, so they
 * can be driven with chosen readings and times. The watchdog state is shared behind a mutex, and
 * watchdog_reset puts it back to unopened. The thread meets the init rendezvous before its loop
 * and the cleanup rendezvous after it, then closes the watchdog and the gpio device.
 */
#include "app/gpio_thread.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "capture/capture_input.h"
#include "core/log.h"
#include "core/param_block.h"
#include "core/quit.h"
#include "core/soc.h"
#include "core/stream.h"
#include "core/threads.h"
#include "core/util.h"
#include "display/display_setters.h"
#include "platform/clock.h"
#include "platform/dev.h"
#include "platform/fileio.h"
#include "record/filesys.h"
#include "ui/input_devices.h"
#include "ui/ui_keys.h"

namespace {

constexpr int64_t kWatchdogIntervalNs = 4000000000LL;
constexpr int kBlinkOnMs = 300;

// The watchdog state; only the gpio thread kicks, tests reset it.
struct Watchdog {
  std::mutex lock;
  int fd = -2;  // -2 before the first kick, -1 when unavailable
  bool kicked_once = false;
  int64_t last_kick_ns = 0;
};
Watchdog g_watchdog;

bool is_output(uint8_t v) { return v == kKeyMapOutput || v == kKeyMapOutputInverted; }

// The power-state write returns once the board has woken up again.
int write_power_state(const char* text) {
  int fd = pf_open("/sys/power/state", O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    log_printf("/sys/power/state: %s\n", std::strerror(errno));
    return -1;
  }
  size_t len = std::strlen(text);
  ssize_t n = pf_write(fd, text, len);
  // errno is saved before pf_close so that the close cannot replace the write's error in the log
  // line.
  int err = errno;
  pf_close(fd);
  if (n != static_cast<ssize_t>(len)) {
    log_printf("/sys/power/state: %s\n", std::strerror(err));
    return -1;
  }
  return 0;
}

}  // namespace

uint32_t gpio_scan_lines(const uint8_t keys_map[kKeypadLines]) {
  uint32_t word = 0;
  for (int i = 0; i < kKeypadLines; i++) {
    int v = keys_map[kKeypadLines - 1 - i];
    int bit = 0;
    if (!is_output(v))
      bit = gpio_read(kKeypadGpio[i]) > 0 ? 1 : 0;
    word |= uint32_t(bit) << (kKeypadLines - 1 - i);
  }
  return word;
}

uint32_t keypad_debounce_step(KeypadDebounce& d, uint32_t raw, const uint8_t keys_map[kKeypadLines], int64_t now_ms) {
  // A new reading restarts the count at 2. If the same reading comes at 100 ms and 200 ms, it
  // settles on the second of those passes. If the first repeat comes 200 ms or more after the
  // reading began, it settles at once.
  if (raw != d.last_raw) {
    d.last_raw = raw;
    d.countdown = 2;
    d.read_ms = now_ms;
    return 0;
  }
  if (d.countdown == 0)
    return 0;
  // A host that holds the thread back must not cost a press that lasted two
  // passes' time: it may have been read on two passes only.
  if (--d.countdown != 0 && now_ms - d.read_ms < 2 * kGpioPassMs)
    return 0;
  d.countdown = 0;
  uint32_t code = 0;
  for (int k = 0; k < kKeypadLines; k++) {
    uint32_t bit = 1u << k;
    // A key counts on release: its bit is set in the last settled word and clear now. Actions
    // outside 0..31 are logged but add no bit.
    if ((d.stable & bit) && !(raw & bit)) {
      int action = keys_map[k];
      log_printf("line %d action=%d\n", k, action);
      if (action >= 0 && action < 32)
        code |= 1u << action;
    }
  }
  d.stable = raw;
  return code;
}

// Status 0 disarms the alarm. With threshold 3, a new nonzero status arms it, and the third pass
// after that with the same status puts one message. A threshold of 0 or less never fires.
void vlock_alarm_step(VlockAlarm& a, int status, int threshold, Fifo_Handle fifo) {
  static int one = 1;
  if (status == 0) {
    a.last_status = 0;
    a.countdown = 0;
    return;
  }
  if (status != a.last_status) {
    a.last_status = status;
    a.countdown = threshold;
    return;
  }
  if (a.countdown <= 0)
    return;
  if (--a.countdown != 0)
    return;
  // Nothing takes these messages: never wait for room.
  if (fifo && Fifo_getNumEntries(fifo) < 64)
    Fifo_put(fifo, &one);
}

void watchdog_kick() {
  std::lock_guard<std::mutex> lock(g_watchdog.lock);
  // The first call only opens the device, so the first write comes on the second call. A failed
  // open leaves fd at -1 until watchdog_reset.
  if (g_watchdog.fd == -2) {
    int fd = dev_open("/dev/watchdog", O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
      log_printf("/dev/watchdog: %s\n", std::strerror(errno));
      g_watchdog.fd = -1;
    } else {
      g_watchdog.fd = fd;
      log_printf("watchdog is enabled\n");
    }
    return;
  }
  if (g_watchdog.fd < 0)
    return;
  int64_t now = clock_mono_ns();
  if (g_watchdog.kicked_once && now - g_watchdog.last_kick_ns < kWatchdogIntervalNs)
    return;
  if (dev_write(g_watchdog.fd, "V", 1) != 1)
    log_printf("watchdog write: %s\n", std::strerror(errno));
  // A failed write still counts as a kick, so the next try waits the full interval.
  g_watchdog.kicked_once = true;
  g_watchdog.last_kick_ns = now;
}

void watchdog_reset() {
  std::lock_guard<std::mutex> lock(g_watchdog.lock);
  if (g_watchdog.fd >= 0)
    dev_close(g_watchdog.fd);
  g_watchdog.fd = -2;
  g_watchdog.kicked_once = false;
  g_watchdog.last_kick_ns = 0;
}

void gpio_suspend() {
  // Read before stream_stop_all, so the serial stream is restarted after waking only if it was
  // running.
  bool serial_running = get_stream_control(SERIAL_STREAM) != nullptr && stream_get_state_by_id(SERIAL_STREAM) == 1;
  log_printf("getting ready to sleep\n");
  stream_stop_all();
  if (get_stream_control(SERIAL_STREAM) != nullptr)
    stream_set_state_by_id(SERIAL_STREAM, 0);
  unmount_all();
  captureSettingsChanged();
  msleep(100);
  log_printf("going to sleep\n");
  gpio_write(kGpioLineSleepLed, 1);
  write_power_state("mem");
  gpio_write(kGpioLineSleepLed, 0);
  log_printf("woke up\n");
  gpio_sleep_clear();
  log_printf("gpio thread resuming\n");
  if (serial_running)
    stream_set_state_by_id(SERIAL_STREAM, 1);
  set_display_power(1);
  usb_phy_reset();
  log_printf("hdvicp and usb phy reset\n");
}

void* gpioThrFxn(void* arg) {
  auto* env = static_cast<GpioEnv*>(arg);
  thread_stats_register(env->name);
  gpio_init_outputs(env->params);
  myRendezvousMeet(env->hRendezvousInit, env->name);
  // Even without the device, the thread goes on to the cleanup meeting, which main waits for with
  // this thread counted.
  if (gpio_fd() < 0) {
    log_printf("Failed to open device\n");
    env->result.store(-1);
  } else {
    KeypadDebounce debounce;
    VlockAlarm vlock;
    static const uint8_t kNoKeys[kKeypadLines] = {};
    const uint8_t* keys_map = env->params ? env->params->keys_map : kNoKeys;
    while (quit_code_get() == kQuitRunning) {
      uint32_t code = keypad_debounce_step(debounce, gpio_scan_lines(keys_map), keys_map, clock_mono_ms());
      if (code != 0)
        dvr_post_key(code);
      keyboard_scan();
      if (env->params && env->params->vlock_alarm_enabled)
        vlock_alarm_step(vlock, captureGetVideoStatus(), env->params->vlock_threshold, env->hFifo);
      int sleep_ms = kGpioPassMs;
      switch (gpio_get_blink_xled()) {
      case 1:
        gpio_blink_xled_phase(1, 2);
        gpio_write(kGpioLineRedLed, 1);
        // While the LED is lit, the pass waits 300 ms instead of kGpioPassMs.
        sleep_ms = kBlinkOnMs;
        break;
      case 2:
        gpio_blink_xled_phase(2, 1);
        gpio_write(kGpioLineRedLed, 0);
        break;
      default:
        break;
      }
      msleep(sleep_ms);
      watchdog_kick();
      if (gpio_sleep_requested())
        gpio_suspend();
    }
  }
  dvr_post_key(0);
  myRendezvousCleanup(env->hRendezvousCleanup, env->name);
  watchdog_reset();
  gpio_close();
  return nullptr;
}
