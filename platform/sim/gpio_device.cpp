/*
 * Simulates the board's GPIO lines as a device whose ioctl reads or writes one line's level, held
 * in atomics so the program's ioctl calls and the sim_gpio_* hooks can share them without a common
 * lock. A single device lives in a function-local static guarded by a mutex. Until
 * sim_gpio_install creates it, every other entry point returns -1 or does nothing. Install sets
 * the start levels from the board settings and sets them again only when the board root differs
 * from the one they came from.
 */
#include "platform/sim/gpio_device.h"

#include <atomic>
#include <cerrno>
#include <memory>
#include <mutex>
#include <string>

#include "platform/sim/board_root.h"
#include "platform/sim/board_settings.h"
#include "platform/dev.h"
#include "platform/sim/dev_sim.h"

namespace {

class GpioDevice : public SimDevice {
public:
  std::atomic<uint8_t> level[kGpioLines];
  // Counts ioctl writes per line only; sim_gpio_set_input does not add to it, and reset clears it.
  std::atomic<int> writes[kGpioLines];

  GpioDevice() { reset(); }

  void reset() {
    for (int i = 0; i < kGpioLines; ++i) {
      level[i].store(1);
      writes[i].store(0);
    }
    // The settings are read on each reset, so a changed setting takes effect at the next reset or
    // change of board root.
    if (board_setting_int("button_front", 0) == 1)
      level[kGpioFrontButton].store(0);
    if (board_setting_int("button_safe_boot", 0) == 1)
      level[kGpioSafeBoot].store(0);
  }

  int ioctl(DevFile&, unsigned long request, void* arg) override {
    if (request != kGpioIoctlRead && request != kGpioIoctlWrite) {
      errno = ENOTTY;
      return -1;
    }
    if (arg == nullptr) {
      errno = EFAULT;
      return -1;
    }
    auto* req = static_cast<GpioRequest*>(arg);
    // line is unsigned, so this single comparison rejects every out-of-range value, including ones
    // that were negative ints.
    if (req->line >= kGpioLines) {
      errno = EINVAL;
      return -1;
    }
    if (request == kGpioIoctlRead) {
      req->value = level[req->line].load();
    } else {
      // Any nonzero value is stored as 1, so a read after writing 5 returns 1.
      level[req->line].store(req->value ? 1 : 0);
      writes[req->line].fetch_add(1);
    }
    return 0;
  }

  void dev_numbers(unsigned& major, unsigned& minor) override {
    major = 251;
    minor = 0;
  }
};

struct GpioState {
  std::mutex lock;
  std::shared_ptr<GpioDevice> dev;
  std::string loaded_root;  // board root whose settings gave the start levels
};

GpioState& state() {
  static GpioState s;
  return s;
}

std::shared_ptr<GpioDevice> device() {
  auto& s = state();
  std::lock_guard<std::mutex> g(s.lock);
  return s.dev;
}

}  // namespace

void sim_gpio_install() {
  auto& s = state();
  std::lock_guard<std::mutex> g(s.lock);
  if (!s.dev) {
    s.dev = std::make_shared<GpioDevice>();
    s.loaded_root = board_root();
  } else if (s.loaded_root != board_root()) {
    s.dev->reset();
    s.loaded_root = board_root();
  }
  // The device is registered again only when the path no longer maps to it, so install can run
  // repeatedly.
  if (dev_lookup("/dev/user_gpio") != s.dev)
    dev_register("/dev/user_gpio", s.dev);
}

void sim_gpio_reset() {
  if (auto d = device())
    d->reset();
}

int sim_gpio_set_input(int line, int level) {
  auto d = device();
  if (!d || line < 0 || line >= kGpioLines)
    return -1;
  d->level[line].store(level ? 1 : 0);
  d->notify();
  return 0;
}

int sim_gpio_level(int line) {
  auto d = device();
  if (!d || line < 0 || line >= kGpioLines)
    return -1;
  return d->level[line].load();
}

int sim_gpio_write_count(int line) {
  auto d = device();
  if (!d || line < 0 || line >= kGpioLines)
    return -1;
  return d->writes[line].load();
}
