/*
 * Puts the one global Board in its starting state: every thread slot empty, no start-up failure,
 * its identity and params zeroed, then logging set up.
 */
#include "core/board.h"

#include <cstring>

#include "core/log.h"
#include "core/thread_access.h"

Board board;

void board_init() {
  board.name = "main";
  for (auto& t : board.threads) {
    t.valid.store(false);
    t.id.store(pthread_t{});
    t.env_name.store(nullptr);
  }
  board.startup_failed.store(0);
  thread_access_reset();
  board.cpuLoad.store(nullptr);
  std::memset(&board.identity, 0, sizeof board.identity);
  std::memset(&board.params, 0, sizeof board.params);
  log_init();
}
