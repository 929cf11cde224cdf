/*
 * Maps the SoC register window on first need and sends every register access through a range,
 * alignment and mapping check: reads outside the window give 0xDEADBEEF and writes there are
 * dropped. The media counter is read and set through that path. Monotonic moments are converted to
 * counter values by offsetting from the current count. Power transitions write module control
 * words, issue one go command and wait for the controller to go idle, mapping the window first if
 * needed. The hub helper sends usbfs control transfers and logs the port status it reads back.
 */
#include "core/soc.h"

#include <fcntl.h>
#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "core/flash.h"
#include "core/log.h"
#include "core/test_access.h"
#include "core/util.h"
#include "platform/clock.h"
#include "platform/dev.h"
#include "platform/regs.h"

namespace {

// 4 MiB covers kSocRegBase 0x01C00000 up to kSocRegEnd 0x02000000.
constexpr uint32_t kRegWindowBytes = 4u << 20;
// kBootTmpbuf (0x17FF8) lies in the last 8 bytes of this 16 KiB window, which ends at 0x18000.
constexpr uint32_t kIramPhys = 0x00014000;
constexpr uint32_t kIramBytes = 16u << 10;
// Read before vpss_reset and written back after it, so their values survive the module reset.
constexpr uint32_t kVpssSaved[6] = {0x01C70004, 0x01C70008, 0x01C70010, 0x01C70014, 0x01C70018, 0x01C7001C};

struct SocState {
  std::mutex map_lock;
  // Set only after the window check passes and read without the lock on every access; the lock
  // only serialises mapping.
  std::atomic<bool> mapped{false};
  std::atomic<int> display_off{0};
};
SocState g_soc;

// Base plus 4 bytes per module; for example, module 47 is at 0x01C41ABC.
uint32_t mdctl(int module) { return kPscMdctlBase + 4u * uint32_t(module); }

// Waits for the power and reset controller to finish a transition. The
// registers are mapped on demand; without a mapping there is nothing to wait
// for (an unmapped read would never show the controller idle).
void psc_wait_idle() {
  if (!g_soc.mapped.load())
    map_soc_registers();
  if (!g_soc.mapped.load())
    return;
  // Busy-waits while bit 0 of the status register stays set.
  while (reg_read(kPscPtstat) & 1) {
  }
}

int control(int fd, uint8_t type, uint8_t req, uint16_t value, uint16_t index, void* data, uint16_t len) {
  usbdevfs_ctrltransfer ct{};
  ct.bRequestType = type;
  ct.bRequest = req;
  ct.wValue = value;
  ct.wIndex = index;
  ct.wLength = len;
  // usbfs takes this time-out in milliseconds.
  ct.timeout = 5000;
  ct.data = data;
  return dev_ioctl(fd, USBDEVFS_CONTROL, &ct);
}

}  // namespace

void map_soc_registers() {
  std::lock_guard<std::mutex> lock(g_soc.map_lock);
  // Checked again under the lock, so two racing first callers map only once.
  if (g_soc.mapped.load())
    return;
  // On failure mapped stays false, so the next caller tries again.
  if (!regs_window_ok(kSocRegBase, kRegWindowBytes)) {
    log_printf("/dev/mem mmap failed\n");
    return;
  }
  // Set before the kUsbPhyCtrl log below, whose reg_read would otherwise give 0xDEADBEEF.
  g_soc.mapped.store(true);
  if (regs_window_ok(kIramPhys, kIramBytes)) {
    uint32_t previous = regs_read(kBootTmpbuf);
    uint32_t bl = bootloader_version();
    // The word is written only when the boot loader version compares above this constant; the
    // previous value is logged either way.
    if (bl > 0x000100FF)
      regs_write(kBootTmpbuf, 0xB004);
    log_printf("previous TMPBUF = %x, BL=%x\n", previous, bl);
  }
  log_plain("USB_PHY_CTRL=%08x\n", reg_read(kUsbPhyCtrl));
}

bool soc_registers_mapped() { return g_soc.mapped.load(); }

namespace {

// A word the mapped window holds: inside it and 32-bit aligned (a misaligned
// word access faults on the processor).
bool reg_accessible(uint32_t phys) {
  // Examples: 0x01C20810 passes, 0x01C20812 fails the alignment test, and 0x02000000 fails the
  // range test.
  return phys >= kSocRegBase && phys < kSocRegEnd && (phys & 3u) == 0 && g_soc.mapped.load();
}

}  // namespace

uint32_t reg_read(uint32_t phys) {
  if (!reg_accessible(phys))
    return 0xDEADBEEFu;
  return regs_read(phys);
}

void reg_write(uint32_t phys, uint32_t value) {
  if (!reg_accessible(phys))
    return;
  regs_write(phys, value);
}

void reg_write_field(uint32_t phys, int pos, int width, uint32_t value) {
  // The width-32 case avoids an undefined 32-bit shift. With pos 4 and width 3 the mask is 0x70,
  // so a value of 0xF writes only 0x70.
  uint32_t mask = (width >= 32 ? 0xFFFFFFFFu : ((1u << width) - 1)) << pos;
  uint32_t v = reg_read(phys);
  reg_write(phys, (v & ~mask) | ((value << pos) & mask));
}

uint32_t timestamp_now() {
  if (!g_soc.mapped.load())
    map_soc_registers();
  return reg_read(kMediaClockReg);
}

uint32_t timestamp_from_monotonic(const struct timespec& mono) {
  // The counter runs from CLOCK_MONOTONIC: a moment of that clock has one count.
  const uint32_t now = timestamp_now();
  const int64_t now_ns = clock_mono_ns();
  const int64_t at_ns = int64_t(mono.tv_sec) * 1000000000 + mono.tv_nsec;
  // The difference of the two conversions, wrapped to 32 bits, is added to the current count, so a
  // past moment gives a count behind the current one.
  return now + uint32_t(clock_90k_at(at_ns) - clock_90k_at(now_ns));
}

void timestamp_set(uint32_t value) {
  if (!g_soc.mapped.load())
    map_soc_registers();
  reg_write(kMediaClockReg, value);
}

int32_t timestamp_diff(uint32_t a, uint32_t b) {
  // Example: a=10 and b=5 give -5, which becomes -4. a=0xFFFFFFF0 and b=0x10 give 32 across the
  // wrap.
  int32_t d = int32_t(b - a);
  return d < 0 ? d + 1 : d;
}

uint32_t timestamp_add(uint32_t a, uint32_t b) {
  uint64_t sum = uint64_t(a) + b;
  // End-around carry: 0xFFFFFFFF + 2 sums to 0x100000001, which folds to 1 + 1 = 2.
  return uint32_t(sum) + uint32_t(sum >> 32);
}

int timestamp_check() {
  uint32_t first = timestamp_now();
  msleep(10);
  // Unmapped registers read 0xDEADBEEF both times, so they also report a stopped counter.
  if (timestamp_now() == first) {
    log_printf("ts=%u\n", 0u);
    return 1;
  }
  return 0;
}

void psc_switch_modules(int on) {
  psc_wait_idle();
  // The two words differ only in bit 0. Both modules get the same word before a single go command.
  uint32_t state = on ? 0x703 : 0x702;
  reg_write(mdctl(50), state);
  reg_write(mdctl(51), state);
  // The wait before this write makes sure no earlier transition is still running.
  reg_write(kPscPtcmd, 1);
  psc_wait_idle();
}

void soc_display_power(int on) {
  // The flag changes before the modules switch, so readers see the display as off before its power
  // goes.
  g_soc.display_off.store(on ? 0 : 1);
  psc_switch_modules(on);
}

int display_power_off() { return g_soc.display_off.load(); }

void vpss_reset() {
  uint32_t saved[6];
  for (int i = 0; i < 6; i++)
    saved[i] = reg_read(kVpssSaved[i]);
  psc_wait_idle();
  // Module 47 holds the 0x001 word for 20 ms and then returns to 0x703, each step with its own go
  // command and idle wait; the saved registers are restored only afterwards.
  reg_write(mdctl(47), 0x001);
  reg_write(kPscPtcmd, 1);
  msleep(20);
  psc_wait_idle();
  reg_write(mdctl(47), 0x703);
  reg_write(kPscPtcmd, 1);
  psc_wait_idle();
  for (int i = 0; i < 6; i++)
    reg_write(kVpssSaved[i], saved[i]);
}

void usb_phy_reset() {
  // Bit 0 is held set for 1 ms and then cleared, leaving the other bits as they were read.
  reg_write(kUsbPhyCtrl, reg_read(kUsbPhyCtrl) | 1u);
  msleep(1);
  reg_write(kUsbPhyCtrl, reg_read(kUsbPhyCtrl) & ~1u);
}

int usb_hub_port_power(const char* path, int port, int on) {
  DevHandle fd(dev_open(path, O_RDWR));
  if (fd.get() < 0) {
    int err = errno;
    log_printf("%s: %s\n", path, std::strerror(err));
    return -err;
  }
  uint8_t desc[18];
  if (dev_read(fd.get(), desc, sizeof desc) != ssize_t(sizeof desc)) {
    log_printf("Error reading device descriptor: %s\n", std::strerror(errno));
    return 1;
  }
  // The 18 bytes are the standard device descriptor, and byte 4 is bDeviceClass, where 9 is the
  // hub class.
  if (desc[4] != 9) {
    log_printf("%s is not a hub\n", path);
    return 1;
  }
  uint8_t hub[7];
  // GET_DESCRIPTOR with descriptor type 0x29 in the high byte of wValue; only its success is
  // checked.
  if (control(fd.get(), 0xA0, 6, 0x2900, 0, hub, sizeof hub) < 0) {
    log_printf("Error in ioctl (read hub descriptor): %s\n", std::strerror(errno));
    return 1;
  }
  // SET_FEATURE (3) or CLEAR_FEATURE (1) of PORT_POWER (8). A failure is printed, but the status
  // is still read.
  if (control(fd.get(), 0x23, on ? 3 : 1, 8, uint16_t(port), nullptr, 0) < 0)
    std::fprintf(stderr, "Error in ioctl (set/clear port %d feature): %s\n", port, std::strerror(errno));
  uint8_t st[4];
  if (control(fd.get(), 0xA3, 0, 0, uint16_t(port), st, sizeof st) < 0) {
    std::fprintf(stderr, "Error in ioctl (get port %d status): %s\n", port, std::strerror(errno));
    // A failed status read still returns 0.
    return 0;
  }
  const unsigned status = unsigned(st[0]) | unsigned(st[1]) << 8;
  const unsigned bcd_usb = unsigned(desc[2]) | unsigned(desc[3]) << 8;
  char line[200];
  int n = std::snprintf(line, sizeof line, "Port %2d status: %04x ", port, status);
  // Appends only while there is room; once snprintf truncates, n reaches the buffer size and later
  // appends stop.
  auto add = [&](const char* text) {
    if (n >= 0 && size_t(n) < sizeof line)
      n += std::snprintf(line + n, sizeof line - size_t(n), "%s", text);
  };
  // The speed, indicator and power bits are decoded only when bcdUSB is at most 0x0200; the low
  // five bits are decoded for every hub.
  if (bcd_usb <= 0x0200) {
    if (status & 0x1000) add(" Indicator");
    if (status & 0x0800) add(" Test-Mode");
    if (status & 0x0400) add(" High-Speed");
    if (status & 0x0200) add(" Low-Speed");
    add(status & 0x0100 ? " Power-On" : " Power-Off");
  }
  if (status & 0x10) add(" Resetting");
  if (status & 0x08) add(" Overcurrent");
  if (status & 0x04) add(" Suspended");
  if (status & 0x02) add(" Enabled");
  if (status & 0x01) add(" Connected");
  add("\n");
  log_printf("%s", line);
  return 0;
}
