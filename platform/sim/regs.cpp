// The simulated SoC register file: the 4 MiB peripheral window and the
// internal RAM as arrays of words. Plain words keep what is written; a few
// registers are live (the 90 kHz counter at 0x01C20810 follows the clock
// service, the power and reset controller's status reads "idle" so its waits
// end), and devices of the board hook further ones (OSD windows, USB frame
// counter). Never /dev/mem.
#include "platform/regs.h"
#include "platform/sim/regs_sim.h"

#include <sys/mman.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <unordered_map>

#include "platform/clock.h"

namespace {

constexpr uint32_t kCounterReg = 0x01C20810;  // the free-running 90 kHz counter
constexpr uint32_t kPscPtstat = 0x01C41128;   // power and reset controller: transition status

struct Hook {
  RegReadHook rd;
  RegWriteHook wr;
  void* ctx;
};

// Zeroed words in an anonymous mapping of their own: a page of it is made
// only when a word on it is first written (a board uses a few registers of
// the 4 MiB), and the leak checker, which reads every heap block at a test
// program's exit, has none of it to read.
struct Words {
  explicit Words(size_t bytes) : bytes(bytes) {
    void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p != MAP_FAILED)
      base = static_cast<uint32_t*>(p);
  }
  ~Words() {
    if (base)
      ::munmap(base, bytes);
  }
  Words(const Words&) = delete;
  Words& operator=(const Words&) = delete;
  uint32_t* base = nullptr;
  size_t bytes;
};

struct RegisterFile {
  // Words are read and written atomically: any thread may read a register
  // while another writes it.
  Words window{kRegWindowSize};
  Words iram{kIramSize};
  std::mutex hook_lock;
  std::unordered_map<uint32_t, Hook> hooks;
  std::atomic<int> hook_count{0};
};

RegisterFile& regs() {
  static RegisterFile file;
  return file;
}

uint32_t* word(uint32_t phys) {
  if (phys & 3)
    return nullptr;
  RegisterFile& r = regs();
  if (phys >= kRegWindowBase && phys - kRegWindowBase < kRegWindowSize)
    return r.window.base ? &r.window.base[(phys - kRegWindowBase) / 4] : nullptr;
  if (phys >= kIramBase && phys - kIramBase < kIramSize)
    return r.iram.base ? &r.iram.base[(phys - kIramBase) / 4] : nullptr;
  return nullptr;
}

bool find_hook(uint32_t phys, Hook& out) {
  RegisterFile& r = regs();
  if (r.hook_count.load(std::memory_order_acquire) == 0)
    return false;
  std::lock_guard<std::mutex> guard(r.hook_lock);
  auto it = r.hooks.find(phys);
  if (it == r.hooks.end())
    return false;
  out = it->second;
  return true;
}

}  // namespace

bool regs_window_ok(uint32_t phys, uint32_t size) {
  const uint64_t end = uint64_t(phys) + size;
  return (phys >= kRegWindowBase && end <= uint64_t(kRegWindowBase) + kRegWindowSize) ||
         (phys >= kIramBase && end <= uint64_t(kIramBase) + kIramSize);
}

uint32_t regs_read(uint32_t phys) {
  if (phys == kCounterReg)
    return clock_90k();
  if (phys == kPscPtstat)
    return 0;  // transitions complete at once
  Hook h;
  if (find_hook(phys, h) && h.rd)
    return h.rd(phys, h.ctx);
  uint32_t* w = word(phys);
  return w ? std::atomic_ref<uint32_t>(*w).load(std::memory_order_relaxed) : 0xDEADBEEFu;
}

void regs_write(uint32_t phys, uint32_t value) {
  if (phys == kCounterReg) {
    clock_90k_set(value);
    return;
  }
  Hook h;
  if (find_hook(phys, h) && h.wr) {
    h.wr(phys, value, h.ctx);
    return;
  }
  if (uint32_t* w = word(phys))
    std::atomic_ref<uint32_t>(*w).store(value, std::memory_order_relaxed);
}

void regs_hook(uint32_t phys, RegReadHook rd, RegWriteHook wr, void* ctx) {
  RegisterFile& r = regs();
  std::lock_guard<std::mutex> guard(r.hook_lock);
  if (!rd && !wr)
    r.hooks.erase(phys);
  else
    r.hooks[phys] = Hook{rd, wr, ctx};
  r.hook_count.store(int(r.hooks.size()), std::memory_order_release);
}
