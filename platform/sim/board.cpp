#include "platform/sim/board.h"

#include "platform/sim/capture_sim.h"
#include "platform/sim/card.h"
#include "platform/sim/gpio_device.h"
#include "platform/sim/sim_flash.h"

void sim_board_install() {
  sim_gpio_install();
  sim_flash_install();
  sim_capture_install();
  sim_card_install();
}
