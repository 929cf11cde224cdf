#include "core/board.h"

#include <cstring>
#include <memory>

#include "core/log.h"

Board board;

namespace {
// Puts a record back to its initial values (the records hold atomics, which cannot be assigned).
template <class T>
void reset(T& record) {
  std::destroy_at(&record);
  std::construct_at(&record);
}
}  // namespace

void board_init() {
  board.name = "main";
  for (auto& t : board.threads) {
    t.valid.store(false);
    t.id.store(pthread_t{});
    t.env_name.store(nullptr);
  }
  board.startup_failed.store(0);
  reset(board.captureEnv);
  for (auto& v : board.videoEnv)
    reset(v);
  reset(board.soundEnv);
  for (auto& a : board.audio)
    reset(a);
  reset(board.playbackEnv);
  reset(board.gpioEnv);
  reset(board.displayEnv);
  reset(board.overlayEnv);
  reset(board.outputEnv);
  reset(board.recordEnv);
  reset(board.snapshotEnv);
  reset(board.serialEnv);
  board.cpuLoad.store(nullptr);
  std::memset(&board.identity, 0, sizeof board.identity);
  std::memset(&board.params, 0, sizeof board.params);
  log_init();
}
