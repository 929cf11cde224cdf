// The gpio thread on the simulated board: watchdog kicks on the monotonic
// clock, the thread's loop and end, and suspend.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <pthread.h>

#include <cstring>
#include <string>
#include <thread>

#include "capture/capture_mode.h"
#include "core/board.h"
#include "core/gpio.h"
#include "app/gpio_thread.h"
#include "core/log.h"
#include "core/param_block.h"
#include "core/quit.h"
#include "core/soc.h"
#include "platform/clock.h"
#include "record/storage_loop.h"
#include "platform/dev.h"
#include "platform/fileio.h"
#include "platform/sim/gpio_device.h"
#include "platform/sim/watchdog_device.h"
#include "record/test_access.h"
#include "tests/support/log_text.h"
#include "tests/support/test_board.h"
#include "ui/test_access.h"
#include "ui/ui_keys.h"

namespace {

void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

}  // namespace

// The first call opens the device, the second kicks (the first pass counts as
// long ago), later ones kick once every four seconds of monotonic time: a
// wall clock set back an hour changes nothing.
TEST(Watchdog, KicksOnTheMonotonicClock) {
  TestBoard tb;
  ASSERT_TRUE(tb.ok());
  watchdog_reset();
  sim_watchdog_reset();
  watchdog_kick();
  EXPECT_TRUE(sim_watchdog_open());
  EXPECT_EQ(0, sim_watchdog_kicks());
  int64_t first_kick = clock_mono_ms();  // at or before the kick
  watchdog_kick();
  EXPECT_EQ(1, sim_watchdog_kicks());
  watchdog_kick();
  EXPECT_EQ(1, sim_watchdog_kicks());  // within four seconds

  // The wall clock set back an hour: the next kick still comes four seconds
  // (of monotonic time) after the first.
  time_t now = clock_wall_time();
  clock_wall_set(now - 3600);
  while (sim_watchdog_kicks() < 2 && clock_mono_ms() - first_kick < 20000) {
    watchdog_kick();
    sleep_ms(50);
  }
  EXPECT_GE(clock_mono_ms() - first_kick, 4000);  // never two kicks within four seconds
  clock_wall_set(now);
  EXPECT_EQ(2, sim_watchdog_kicks());
  watchdog_reset();
  EXPECT_FALSE(sim_watchdog_open());
}

TEST(Watchdog, MissingDeviceIsReportedOnce) {
  TestBoard tb;
  ASSERT_TRUE(tb.ok());
  watchdog_reset();
  // Another holder has it open: the program's open fails.
  int other = dev_open("/dev/watchdog", O_WRONLY);
  ASSERT_GE(other, 0);
  log_init();
  for (int i = 0; i < 5; i++)
    watchdog_kick();
  std::string text = log_drain_text();
  EXPECT_EQ(1u, [&] {
    size_t n = 0;
    for (size_t p = text.find("/dev/watchdog:"); p != std::string::npos; p = text.find("/dev/watchdog:", p + 1))
      n++;
    return n;
  }());
  dev_close(other);
  watchdog_reset();
}

// The thread with its environment: it kicks, acts on a key, ends at quit
// (posting 0 to wake the user interface), closes the watchdog and stops kicking.
TEST(GpioThread, RunsUntilQuitThenStopsKicking) {
  TestBoard tb;
  ASSERT_TRUE(tb.ok());
  quit_code_set(0);
  watchdog_reset();
  sim_watchdog_reset();
  gpio_open();
  ParamBlock params{};
  const uint8_t map[kKeypadLines] = {0, 1, 2, 3, 4, 13, 5, 13, 13};
  std::memcpy(params.keys_map, map, sizeof map);
  params.vlock_alarm_enabled = 1;
  params.vlock_threshold = 1;
  GpioEnv env;
  env.name = "gpio";
  env.params = &params;
  env.hFifo = Fifo_create(&Fifo_Attrs_DEFAULT);
  ASSERT_NE(nullptr, env.hFifo);
  // A full alarm FIFO never holds the loop up.
  static int one = 1;
  for (int i = 0; i < 200; i++)
    Fifo_put(env.hFifo, &one);
  captureSetVideoStatus(1);  // a locked signal: the alarm fires after one pass
  dvr_post_key_history_clear();
  pthread_t t;
  ASSERT_EQ(0, pthread_create(&t, nullptr, gpioThrFxn, &env));
  int64_t start = clock_mono_ms();
  while (sim_watchdog_kicks() < 1 && clock_mono_ms() - start < 10000)
    sleep_ms(20);
  EXPECT_EQ(1, sim_watchdog_kicks());
  // Keys.Map[3] is GPIO 62: held for half a second, then released.
  sim_gpio_set_input(62, 0);
  sleep_ms(500);
  sim_gpio_set_input(62, 1);
  start = clock_mono_ms();
  while (dvr_post_key_history().empty() && clock_mono_ms() - start < 10000)
    sleep_ms(20);
  EXPECT_EQ(std::vector<uint32_t>{1u << 3}, dvr_post_key_history());

  EXPECT_EQ(200, Fifo_getNumEntries(env.hFifo));  // the alarm was dropped, the loop went on
  quit_code_set(kQuitExit);
  pthread_join(t, nullptr);
  captureSetVideoStatus(0);
  EXPECT_EQ(0u, dvr_post_key_last());  // the wake-up of the user interface
  EXPECT_EQ(0, env.result.load());
  EXPECT_FALSE(sim_watchdog_open());
  EXPECT_EQ(-1, gpio_fd());
  int kicks = sim_watchdog_kicks();
  sleep_ms(300);
  EXPECT_EQ(kicks, sim_watchdog_kicks());
  quit_code_set(0);
  Fifo_delete(env.hFifo);
}

TEST(GpioThread, WithoutTheDeviceItOnlyMeetsTheRendezvous) {
  TestBoard tb;
  ASSERT_TRUE(tb.ok());
  gpio_close();
  quit_code_set(0);
  GpioEnv env;
  env.name = "gpio";
  log_init();
  gpioThrFxn(&env);  // returns at once: no loop without the device
  EXPECT_EQ(-1, env.result.load());
  EXPECT_NE(std::string::npos, log_drain_text().find("Failed to open device"));
}

// Suspend: the streams stop, GPIO 35 is lit around the write of "mem" to the
// board's power state, then the board comes back.
TEST(GpioThread, SuspendWritesMemToTheBoardsPowerState) {
  TestBoard tb;
  ASSERT_TRUE(tb.ok());
  map_soc_registers();
  gpio_open();
  int led_writes = sim_gpio_write_count(kGpioLineSleepLed);
  log_init();
  gpio_request_sleep();
  ASSERT_TRUE(gpio_sleep_requested());
  gpio_suspend();
  EXPECT_FALSE(gpio_sleep_requested());
  std::string state;
  ASSERT_EQ(0, pf_read_file("/sys/power/state", state));
  EXPECT_EQ("mem", state);
  EXPECT_EQ(led_writes + 2, sim_gpio_write_count(kGpioLineSleepLed));
  EXPECT_EQ(0, sim_gpio_level(kGpioLineSleepLed));
  std::string text = log_drain_text();
  size_t pos = 0;
  for (const char* step : {"getting ready to sleep", "stopping all streams", "going to sleep", "woke up",
                           "gpio thread resuming", "hdvicp and usb phy reset"}) {
    size_t at = text.find(step, pos);
    EXPECT_NE(std::string::npos, at) << step << "\n" << text;
    if (at != std::string::npos)
      pos = at;
  }
  gpio_close();
}

// The main storage loop meets the start rendezvous and then ticks until the quit code is set.
TEST(StorageLoop, TicksUntilQuit) {
  quit_code_set(0);
  Rendezvous_Handle init = Rendezvous_create(2, &Rendezvous_Attrs_DEFAULT);
  ASSERT_NE(nullptr, init);
  int ticks = storage_tick_count();
  std::thread loop([&] { filesys_mmc_dvr(init, nullptr); });
  Rendezvous_meet(init);  // the loop is the other party
  int64_t start = clock_mono_ms();
  while (storage_tick_count() == ticks && clock_mono_ms() - start < 10000)
    sleep_ms(50);
  EXPECT_GT(storage_tick_count(), ticks);
  quit_code_set(kQuitExit);
  loop.join();
  quit_code_set(0);
  Rendezvous_delete(init);
}
