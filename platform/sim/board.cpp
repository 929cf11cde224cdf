#include "platform/sim/board.h"

#include "platform/sim/gpio_device.h"

void sim_board_install() {
  sim_gpio_install();
}
