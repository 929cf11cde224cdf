/*
 * Keeps the single table of upward calls, copied in by core_hooks_set and read through core_hooks.
 */
#include "core/hooks.h"

#include <cstdio>
#include <cstdlib>

namespace {
// constinit makes the default table exist before any code runs, so calls made before registration
// reach hook_unset rather than a null pointer.
constinit CoreHooks g_hooks;
}  // namespace

void core_hooks_set(const CoreHooks& hooks) { g_hooks = hooks; }

const CoreHooks& core_hooks() { return g_hooks; }

void hook_unset(const char* name) {
#ifndef NDEBUG
  std::fprintf(stderr, "hook_unset: \"%s\" called before it was registered (dvr_register)\n", name);
  std::abort();
#else
  (void)name;
#endif
}
