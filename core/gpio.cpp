/*
 * Owns the user-GPIO device descriptor and a few flags, kept as atomics in one state. gpio_open
 * builds the model text from model_brd and opens the device if it is not already open. It then
 * samples the safe-boot line and switches the error and sleep LEDs off, with the red LED on only
 * in safe boot. gpio_read and gpio_write each issue one ioctl on the shared descriptor and return
 * -1 while it is closed. gpio_set_outputs drives the keypad lines that a parameter block maps as
 * outputs.
 */
#include "core/gpio.h"

#include <fcntl.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "core/board_identity.h"
#include "core/log.h"
#include "core/param_block.h"
#include "platform/dev.h"

namespace {

struct GpioState {
  std::atomic<int> fd{-1};
  std::atomic<int> blink{0};
  std::atomic<bool> sleep_request{false};
  std::atomic<int> safe_boot{0};
  char model_text[33] = {};
  std::mutex model_lock;
};
GpioState g_gpio;

}  // namespace

void gpio_open() {
  {
    std::lock_guard<std::mutex> lock(g_gpio.model_lock);
    // The text is rebuilt on every call under model_lock; snprintf cuts it to the 32 characters
    // the buffer holds.
    std::snprintf(g_gpio.model_text, sizeof g_gpio.model_text, "Kestrany Model %d", model_brd.load());
  }
  if (g_gpio.fd.load() < 0) {
    int fd = dev_open("/dev/user_gpio", O_RDWR | O_CLOEXEC);
    if (fd < 0)
      log_printf("open: %s\n", std::strerror(errno));
    else
      g_gpio.fd.store(fd);
  }
  int sb = gpio_read(kGpioLineSafeBoot);
  // Both -1 (device not open) and 0 give a safe_boot of 0.
  g_gpio.safe_boot.store(sb > 0 ? 1 : 0);
  gpio_write(kGpioLineErrorLed, 0);
  gpio_write(kGpioLineSleepLed, 0);
  gpio_write(kGpioLineRedLed, g_gpio.safe_boot.load());
}

void gpio_close() {
  // exchange hands the descriptor to a single caller, so a concurrent or repeated close sees -1
  // and does nothing.
  int fd = g_gpio.fd.exchange(-1);
  if (fd >= 0)
    dev_close(fd);
}

int gpio_read(int line) {
  int fd = g_gpio.fd.load();
  if (fd < 0) {
    log_printf("Failed to read gpio%d, not open\n", line);
    return -1;
  }
  GpioLineRequest req{static_cast<uint32_t>(line), 0};
  if (dev_ioctl(fd, kUserGpioRead, &req) < 0) {
    log_printf("USER_GPIO_READ: %s\n", std::strerror(errno));
    log_printf("Failed to read gpio%d\n", line);
    // When the ioctl fails, the line reads as inactive (0) rather than -1.
    return 0;
  }
  // The lines are active-low: a raw 0 reads as 1.
  return req.value == 0 ? 1 : 0;
}

int gpio_write(int line, int level) {
  int fd = g_gpio.fd.load();
  if (fd < 0) {
    log_printf("Failed to write gpio%d, not open\n", line);
    return -1;
  }
  GpioLineRequest req{static_cast<uint32_t>(line), level ? 1u : 0u};
  if (dev_ioctl(fd, kUserGpioWrite, &req) < 0) {
    log_printf("USER_GPIO_WRITE: %s\n", std::strerror(errno));
    log_printf("Failed to write gpio%d\n", line);
    return -1;
  }
  return 0;
}

void gpio_blink_xled(int enable) {
  g_gpio.blink.store(enable);
  gpio_write(kGpioLineRedLed, enable);
  log_printf("%s: enable=%d\n", "gpio_blink_xled", enable);
}

int gpio_get_blink_xled() { return g_gpio.blink.load(); }

// The blink value moves from from to to only if it still equals from; otherwise nothing happens,
// and the LED is never written.
void gpio_blink_xled_phase(int from, int to) { g_gpio.blink.compare_exchange_strong(from, to); }

void gpio_request_sleep() { g_gpio.sleep_request.store(true); }
bool gpio_sleep_requested() { return g_gpio.sleep_request.load(); }
void gpio_sleep_clear() { g_gpio.sleep_request.store(false); }

void gpio_set_outputs(const ParamBlock* block, int level) {
  if (!block)
    return;
  const uint8_t* keys_map = block->keys_map;
  for (int i = 0; i < kKeypadLines; i++) {
    int v = keys_map[kKeypadLines - 1 - i];
    if (v == kKeyMapOutput)
      gpio_write(kKeypadGpio[i], level ? 1 : 0);
    else if (v == kKeyMapOutputInverted)
      gpio_write(kKeypadGpio[i], level ? 0 : 1);
  }
}

// Plain outputs start low and inverted ones start high.
void gpio_init_outputs(const ParamBlock* block) { gpio_set_outputs(block, 0); }

const char* gpio_model_text() {
  std::lock_guard<std::mutex> lock(g_gpio.model_lock);
  return g_gpio.model_text;
}

int gpio_safe_boot() { return g_gpio.safe_boot.load(); }

int gpio_fd() { return g_gpio.fd.load(); }
