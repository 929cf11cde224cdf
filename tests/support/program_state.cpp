/*
 * Resets the program's process-wide state for a new board; a failed arena_init returns before the
 * later steps.
 */
#include "tests/support/program_state.h"

#include <gtest/gtest.h>

#include "core/log.h"
#include "core/quit.h"
#include "core/soc.h"
#include "display/videostd.h"
#include "platform/arena.h"

void program_state_fresh() {
  ASSERT_EQ(0, arena_init());
  videostd_install_size_rule();
  map_soc_registers();
  quit_code_set(0);
  log_init();
}
