/*
 * Brings up the simulated board by registering each simulated device in turn. It then sets the
 * system clock from the board's real-time clock and creates the power-state directory under the
 * board root. Stopping the board only uninstalls the display.
 */
#include "platform/sim/board.h"

#include <filesystem>
#include <system_error>

#include "platform/sim/board_root.h"
#include "platform/clock.h"
#include "platform/sim/clock_sim.h"

#include "platform/sim/capture_sim.h"
#include "platform/sim/card.h"
#include "platform/sim/display_sim.h"
#include "platform/sim/gpio_device.h"
#include "platform/sim/loop_drive.h"
#include "platform/sim/input_sim.h"
#include "platform/sim/osd_fb_sim.h"
#include "platform/sim/serial_tty.h"
#include "platform/sim/sim_flash.h"
#include "platform/sim/unzip.h"
#include "platform/sim/usb_gadget.h"
#include "platform/sim/usb_hub.h"
#include "platform/sim/watchdog_device.h"

void sim_board_install() {
  sim_gpio_install();
  sim_flash_install();
  sim_capture_install();
  sim_display_install();
  sim_osd_fb_install();
  sim_card_install();
  sim_usb_hub_install();
  sim_loop_install();
  sim_usb_install();
  sim_watchdog_install();
  sim_serial_install();
  sim_unzip_install();
  sim_input_install();
  // The board's start-up sets the system clock from its battery-backed clock.
  clock_wall_from_rtc();
  // The power-state file the program writes to suspend ("sys/power/state").
  std::string power = board_path("/sys/power");
  std::error_code ec;
  // An empty path from board_path gets no directory, and any creation error stays in ec rather
  // than being thrown.
  if (!power.empty())
    std::filesystem::create_directories(power, ec);
}

void sim_board_stop() { sim_display_uninstall(); }
