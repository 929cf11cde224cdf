// The gpio thread's keypad scan and debounce, the video-lock alarm and the
// line/map wiring on the simulated GPIO device.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/gpio.h"
#include "app/gpio_thread.h"
#include "core/log.h"
#include "platform/dmai/dmai.h"
#include "platform/sim/gpio_device.h"
#include "tests/support/test_board.h"

namespace {

// The defaults of "Keys.Map": entries 5, 7 and 8 are unused (13).
constexpr uint8_t kMap[kKeypadLines] = {0, 1, 2, 3, 4, 13, 5, 13, 13};
uint32_t pressed(std::initializer_list<int> bits) {
  uint32_t w = 0;
  for (int b : bits)
    w |= 1u << b;
  return w;
}

// Runs one raw reading per pass, the passes on time (kGpioPassMs apart) or
// at the times given (ms), and returns every non-zero code posted.
std::vector<uint32_t> run_passes(const std::vector<uint32_t>& raws, const uint8_t* map = kMap,
                                 const std::vector<int64_t>& times = {}) {
  KeypadDebounce d;
  std::vector<uint32_t> codes;
  for (size_t k = 0; k < raws.size(); ++k) {
    const int64_t now = k < times.size() ? times[k] : int64_t(k) * kGpioPassMs;
    if (uint32_t c = keypad_debounce_step(d, raws[k], map, now))
      codes.push_back(c);
  }
  return codes;
}

}  // namespace

// Readings are the 9-bit words of gpio_scan_lines: bit k is 1 while the key
// of "Keys.Map[k]" is held (the line reads low).
TEST(Keypad, DebounceTable) {
  const uint32_t k0 = pressed({0}), k3 = pressed({3}), k03 = pressed({0, 3});
  struct Case {
    const char* what;
    std::vector<uint32_t> raws;
    std::vector<uint32_t> codes;
  } const cases[] = {
      {"nothing pressed", {0, 0, 0, 0, 0}, {}},
      {"a held key posts nothing until release", {k0, k0, k0, k0, k0, k0, k0, k0}, {}},
      {"press, hold, release: one code after two stable passes", {k0, k0, k0, k0, 0, 0, 0, 0, 0}, {1u << 0}},
      {"release seen but not yet stable for two passes", {k0, k0, k0, 0, 0}, {}},
      {"a press shorter than two passes posts nothing", {k0, 0, 0, 0, 0, 0}, {}},
      {"a bounce inside a hold posts nothing", {k3, k3, k3, 0, k3, k3, k3, k3}, {}},
      {"two keys released in one pass: one code, both bits", {k03, k03, k03, 0, 0, 0, 0}, {(1u << 0) | (1u << 3)}},
      {"two keys released in turn: two codes", {k03, k03, k03, k3, k3, k3, 0, 0, 0}, {1u << 0, 1u << 3}},
      {"Keys.Map[6] (value 5) posts bit 5", {pressed({6}), pressed({6}), pressed({6}), 0, 0, 0}, {1u << 5}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(c.codes, run_passes(c.raws)) << c.what;
}

// A host that holds the thread back (passes hundreds of ms apart) loses no
// press that lasted two passes' time, though it was read on two passes only;
// a reading that changed between two late passes is still no press.
TEST(Keypad, LatePassesStandForThePassesTheyTook) {
  const uint32_t k0 = pressed({0}), k3 = pressed({3});
  struct Case {
    const char* what;
    std::vector<uint32_t> raws;
    std::vector<int64_t> times;
    std::vector<uint32_t> codes;
  } const cases[] = {
      {"a press read twice, 350 ms apart, released late too", {0, k0, k0, 0, 0}, {0, 100, 450, 800, 1150}, {1u << 0}},
      {"a press read twice, 200 ms apart, then on time", {0, k0, k0, 0, 0, 0}, {0, 100, 300, 400, 500, 600}, {1u << 0}},
      {"read twice, less than two passes' time apart", {0, k0, k0, 0, 0, 0}, {0, 100, 290, 400, 500, 600}, {}},
      {"a press read once between late passes", {0, k0, 0, 0, 0}, {0, 400, 800, 1200, 1600}, {}},
      {"a bounce read on late passes", {k3, k3, k3, 0, k3, k3, k3}, {0, 100, 200, 500, 800, 850, 900}, {}},
      {"two presses on late passes: two codes", {k0, k0, 0, 0, k3, k3, 0, 0},
       {0, 300, 600, 900, 1200, 1500, 1800, 2100}, {1u << 0, 1u << 3}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(c.codes, run_passes(c.raws, kMap, c.times)) << c.what;
}

TEST(Keypad, ActionsOutsideTheCodeWordAreIgnored) {
  // A corrupt map value (32 and above) cannot shift past the key code.
  const uint8_t map[kKeypadLines] = {40, 255, 2, 3, 4, 5, 6, 7, 8};
  uint32_t k = pressed({0, 1, 2});
  EXPECT_EQ(std::vector<uint32_t>{1u << 2}, run_passes({k, k, k, 0, 0, 0}, map));
}

// Each "Keys.Map" entry reads its own GPIO; lines configured as outputs (17, 18) are never read.
TEST(Keypad, MapEntriesReadTheirLines) {
  TestBoard tb;
  ASSERT_TRUE(tb.ok());
  gpio_open();
  const int gpio_of_entry[kKeypadLines] = {26, 27, 61, 62, 63, 64, 28, 29, 30};
  for (int k = 0; k < kKeypadLines; k++) {
    ASSERT_EQ(0, sim_gpio_set_input(gpio_of_entry[k], 0));
    EXPECT_EQ(1u << k, gpio_scan_lines(kMap)) << "Keys.Map[" << k << "]";
    sim_gpio_set_input(gpio_of_entry[k], 1);
  }
  EXPECT_EQ(0u, gpio_scan_lines(kMap));

  // Entries 0 and 8 drive the recording LEDs: held low, they still read as no key.
  const uint8_t outputs[kKeypadLines] = {17, 1, 2, 3, 4, 5, 6, 7, 18};
  sim_gpio_set_input(26, 0);
  sim_gpio_set_input(30, 0);
  EXPECT_EQ(0u, gpio_scan_lines(outputs));
  sim_gpio_set_input(27, 0);
  EXPECT_EQ(1u << 1, gpio_scan_lines(outputs));
  gpio_close();
}

TEST(VlockAlarm, MessagesTable) {
  struct Case {
    const char* what;
    int threshold;
    std::vector<int> statuses;
    int messages;
  } const cases[] = {
      {"a status that changes and stays for three passes", 3, {1, 1, 1, 1, 1, 1, 1}, 1},
      {"not long enough", 3, {1, 1, 1}, 0},
      {"status 0 never alarms", 3, {0, 0, 0, 0, 0, 0}, 0},
      {"a change restarts the count", 3, {1, 1, 1, 1, 2, 2, 2, 2}, 2},
      {"back to 0 clears it", 2, {1, 1, 0, 1, 1, 1}, 1},
  };
  for (const Case& c : cases) {
    Fifo_Handle f = Fifo_create(&Fifo_Attrs_DEFAULT);
    ASSERT_NE(nullptr, f);
    VlockAlarm a;
    for (int s : c.statuses)
      vlock_alarm_step(a, s, c.threshold, f);
    EXPECT_EQ(c.messages, Fifo_getNumEntries(f)) << c.what;
    Fifo_delete(f);
  }
}

// Nothing reads the alarm FIFO: once it holds a backlog, further alarms are dropped, never waited for.
TEST(VlockAlarm, FullFifoDropsMessages) {
  Fifo_Handle f = Fifo_create(&Fifo_Attrs_DEFAULT);
  ASSERT_NE(nullptr, f);
  VlockAlarm a;
  for (int i = 0; i < 10000; i++)
    vlock_alarm_step(a, 1 + (i / 2) % 2, 1, f);
  EXPECT_LE(Fifo_getNumEntries(f), 64);
  EXPECT_GT(Fifo_getNumEntries(f), 0);
  Fifo_delete(f);
}
