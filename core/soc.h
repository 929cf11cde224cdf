// The SoC's peripheral registers: the free-running 90 kHz media counter that
// time-stamps every media buffer, the power and sleep controller, the video
// processing reset, the USB PHY reset, 32-bit register access by physical
// address, and the power of a USB hub port.
#pragma once

#include <cstdint>
#include <ctime>

constexpr uint32_t kSocRegBase = 0x01C00000;
constexpr uint32_t kSocRegEnd = 0x02000000;  // first address past the window
constexpr uint32_t kMediaClockReg = 0x01C20810;
constexpr uint32_t kPscPtcmd = 0x01C41120;
constexpr uint32_t kPscPtstat = 0x01C41128;
constexpr uint32_t kPscMdctlBase = 0x01C41A00;
constexpr uint32_t kUsbPhyCtrl = 0x01C40034;
constexpr uint32_t kBootTmpbuf = 0x00017FF8;

// Maps the register window (once) and the internal RAM; notes the boot-loader hand-over word.
void map_soc_registers();
// 32-bit access for aligned addresses 0x01C00000 to 0x01FFFFFC; reads
// elsewhere (a misaligned address too) give 0xDEADBEEF and writes elsewhere
// are ignored.
uint32_t reg_read(uint32_t phys);
void reg_write(uint32_t phys, uint32_t value);
// Replaces width bits at bit position pos with the low bits of value.
void reg_write_field(uint32_t phys, int pos, int width, uint32_t value);

// The media clock.
uint32_t timestamp_now();
// The media clock's count at a moment of CLOCK_MONOTONIC (a device's time
// stamp), past or future.
uint32_t timestamp_from_monotonic(const struct timespec& mono);
void timestamp_set(uint32_t value);
// b - a as a signed number, plus 1 when negative (-10 ticks gives -9).
int32_t timestamp_diff(uint32_t a, uint32_t b);
// a + b, plus 1 when the sum carries out of 32 bits.
uint32_t timestamp_add(uint32_t a, uint32_t b);
// 1 when the counter did not move within 10 ms, else 0.
int timestamp_check();

// Power of the video modules (PSC modules 50 and 51).
void psc_switch_modules(int on);
// The SoC's part of the display power: the display-off flag and the modules
// (the display's own part: set_display_power, display/display_setters.h).
void soc_display_power(int on);
// The display-off flag (1 while the display power is off), read by the capture, storage and sound threads.
int display_power_off();
void vpss_reset();
void usb_phy_reset();
// Port power of a USB hub behind a usbfs device node: 0 done, 1 not a hub or
// no hub descriptor, -errno when the node cannot be opened.
int usb_hub_port_power(const char* path, int port, int on);
