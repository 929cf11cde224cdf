#include "core/hooks.h"

namespace {
constinit CoreHooks g_hooks;
}  // namespace

void core_hooks_set(const CoreHooks& hooks) { g_hooks = hooks; }

const CoreHooks& core_hooks() { return g_hooks; }
