#include "app/board.h"

#include <memory>

BoardEnvs board_envs;

namespace {
// Puts a record back to its initial values (the records hold atomics, which cannot be assigned).
template <class T>
void reset(T& record) {
  std::destroy_at(&record);
  std::construct_at(&record);
}
}  // namespace

void board_envs_reset() { reset(board_envs); }
