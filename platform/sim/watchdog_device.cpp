/*
 * Simulates the board's watchdog device as one shared device object: only one open may be held at
 * a time, each non-empty write counts as a kick, and reads fail with EINVAL. The object lives in a
 * state record that is never freed. Install creates it on the first call, zeroes its kicks when
 * the board root has changed, and registers it under "/dev/watchdog" unless it is already there.
 * The query functions take a locked copy of the pointer and answer 0 or false before the first
 * install.
 */
#include "platform/sim/watchdog_device.h"

#include <atomic>
#include <cerrno>
#include <memory>
#include <mutex>
#include <string>

#include "platform/sim/board_root.h"
#include "platform/dev.h"
#include "platform/sim/dev_sim.h"

namespace {

class WatchdogDevice : public SimDevice {
public:
  std::atomic<int> kicks{0};
  std::atomic<int> opens{0};

  int on_open(DevFile& f) override {
    // The watchdog can be open only once at a time, as on the board.
    int expected = 0;
    // Moves opens from 0 to 1 in one atomic step, so a second open while one is held finds 1 and
    // gets EBUSY; on_close stores 0 again.
    if (!opens.compare_exchange_strong(expected, 1))
      return EBUSY;
    return 0;
  }
  void on_close(DevFile&) override { opens.store(0); }
  ssize_t pwrite(DevFile&, const void* buf, size_t len, off_t) override {
    // A zero-length write succeeds but is not counted as a kick.
    if (len > 0)
      kicks.fetch_add(1);
    return static_cast<ssize_t>(len);
  }
  ssize_t pread(DevFile&, void*, size_t, off_t) override {
    errno = EINVAL;
    return -1;
  }
  void dev_numbers(unsigned& major, unsigned& minor) override {
    major = 10;
    minor = 130;
  }
};

struct WatchdogState {
  std::mutex lock;
  std::shared_ptr<WatchdogDevice> dev;
  std::string loaded_root;
};

WatchdogState& state() {
  static WatchdogState* s = new WatchdogState;  // never destroyed: threads may use it at exit
  return *s;
}

std::shared_ptr<WatchdogDevice> device() {
  std::lock_guard<std::mutex> g(state().lock);
  return state().dev;
}

}  // namespace

void sim_watchdog_install() {
  auto& s = state();
  std::lock_guard<std::mutex> g(s.lock);
  if (!s.dev) {
    s.dev = std::make_shared<WatchdogDevice>();
  } else if (s.loaded_root != board_root()) {
    s.dev->kicks.store(0);
  }
  s.loaded_root = board_root();
  if (dev_lookup("/dev/watchdog") != s.dev)
    dev_register("/dev/watchdog", s.dev);
}

int sim_watchdog_kicks() {
  auto d = device();
  return d ? d->kicks.load() : 0;
}

bool sim_watchdog_open() {
  auto d = device();
  return d && d->opens.load() > 0;
}

void sim_watchdog_reset() {
  if (auto d = device())
    d->kicks.store(0);
}
