// The simulated GPIO character device "/dev/user_gpio". ioctl 0x4700 reads
// and 0x4701 writes a line, both on a record {line number, value} of two
// 32-bit words; 128 lines, each reading its level (1 high, 0 low). Lines start
// high; the front button (GPIO 0) and the safe-boot input (GPIO 25) are active
// low and start low when the board settings "button_front" /
// "button_safe_boot" are 1.
#pragma once

#include <cstdint>

constexpr unsigned long kGpioIoctlRead = 0x4700;
constexpr unsigned long kGpioIoctlWrite = 0x4701;
constexpr int kGpioLines = 128;
constexpr int kGpioFrontButton = 0;
constexpr int kGpioSafeBoot = 25;

struct GpioRequest {
  uint32_t line;
  uint32_t value;
};
static_assert(sizeof(GpioRequest) == 8);

// Registers the device (once) and sets the lines to their start levels when
// it is new or the board root has changed since.
void sim_gpio_install();
// Sets the start levels again from the board settings and clears the write counts.
void sim_gpio_reset();
// Drives an input line from outside (a pressed button is level 0). 0 or -1 for a bad line.
int sim_gpio_set_input(int line, int level);
// The level of a line (0 or 1), -1 for a bad line.
int sim_gpio_level(int line);
// How many times the program wrote a line.
int sim_gpio_write_count(int line);
