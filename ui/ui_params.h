// The live settings as the menus see them, and the stores into them that
// other threads read while the menus run (display, capture): a relaxed atomic
// store, as their readers load them.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "core/param_block.h"

// The live settings; an empty block before any is loaded.
ParamBlock& ui_params();

// The field of type T at offset in the block (T's alignment there: the block's layout gives it).
template <typename T>
void ui_param_store(ParamBlock& block, size_t offset, T value) {
  auto* field = reinterpret_cast<T*>(reinterpret_cast<uint8_t*>(&block) + offset);
  std::atomic_ref<T>(*field).store(value, std::memory_order_relaxed);
}
