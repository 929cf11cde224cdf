// Access to the board's GPIO lines through the GPIO device "/dev/user_gpio",
// and the LEDs. The gpio thread itself (keypad, watchdog, suspend) is started
// by the program at the top (app/gpio_thread.h); its environment is here, in
// the board record's floor.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/dmai/dmai.h"

struct ParamBlock;

// The gpio thread's environment, filled by main before the thread starts.
struct GpioEnv {
  const char* name = nullptr;  // "gpio"
  ParamBlock* params = nullptr;
  Rendezvous_Handle hRendezvousInit = nullptr;
  Rendezvous_Handle hRendezvousCleanup = nullptr;
  std::atomic<int32_t> result{0};  // -1 when the GPIO device is not open
  Fifo_Handle hFifo = nullptr;     // video-lock alarm messages
};

// The GPIO device's requests, both on a GpioLineRequest.
constexpr unsigned long kUserGpioRead = 0x4700;
constexpr unsigned long kUserGpioWrite = 0x4701;
struct GpioLineRequest {
  uint32_t line;
  uint32_t value;  // line level: 0 low, 1 high
};
static_assert(sizeof(GpioLineRequest) == 8);

// Fixed lines.
constexpr int kGpioLineFrontButton = 0;
constexpr int kGpioLineSafeBoot = 25;
constexpr int kGpioLineRedLed = 22;
constexpr int kGpioLineSleepLed = 35;
constexpr int kGpioLineErrorLed = 37;

// Keypad lines 0 to 8; line i is configured by "Keys.Map" entry 8 - i.
constexpr int kKeypadLines = 9;
constexpr int kKeypadGpio[kKeypadLines] = {30, 29, 28, 64, 63, 62, 61, 27, 26};
// "Keys.Map" values that make a keypad line an output.
constexpr int kKeyMapOutput = 17;
constexpr int kKeyMapOutputInverted = 18;

// Model text, GPIO device, safe_boot, LEDs.
void gpio_open();
void gpio_close();
// 1 when the line reads low, 0 when high or the request fails, -1 when the device is not open.
int gpio_read(int line);
// 0, or -1.
int gpio_write(int line, int level);
void gpio_blink_xled(int enable);
int gpio_get_blink_xled();
// The gpio thread's blink phase change: from one blink state to the other,
// unless another thread has changed the state meanwhile.
void gpio_blink_xled_phase(int from, int to);
void gpio_request_sleep();
// Whether a sleep was requested (the gpio thread clears it when it acts).
bool gpio_sleep_requested();
void gpio_sleep_clear();
// Keypad lines whose "Keys.Map" value is 17 go to level, lines mapped 18 to
// the opposite level; the others are untouched. gpio_init_outputs: level 0.
void gpio_set_outputs(const ParamBlock* block, int level);
void gpio_init_outputs(const ParamBlock* block);
// "Kestrany Model %d" with the board model, set by gpio_open.
const char* gpio_model_text();
// The safe-boot input as read by gpio_open: 1 when the button was held.
int gpio_safe_boot();
// The GPIO device descriptor, -1 when not open.
int gpio_fd();
