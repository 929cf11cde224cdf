/*
 * Holds the callbacks that the user interface and the command processor register, and forwards
 * each storage_ui_* call to its slot. storage_ui_install fills only the slots whose hook is set,
 * so the two registrations add up instead of clearing each other. A call whose slot is still empty
 * goes to hook_unset and does nothing else.
 */
#include "record/storage_ui.h"

#include <atomic>

#include "core/hooks.h"

namespace {

// One word per call: registered before any thread, read by any thread.
struct StorageUi {
  // These are atomic pointers, so a load on any thread sees either null or a complete registered
  // function.
  std::atomic<void (*)(int, int)> event{nullptr};
  std::atomic<void (*)(int)> reload_overlays{nullptr};
  std::atomic<bool (*)()> started{nullptr};
  std::atomic<void (*)(uint32_t)> post_key{nullptr};
  std::atomic<void (*)(const char*)> show_text{nullptr};
  std::atomic<void (*)()> close_menu{nullptr};
};

StorageUi g_ui;

template <typename F>
void install(std::atomic<F>& slot, F fn) {
  if (fn)
    slot.store(fn);
}

}  // namespace

void storage_ui_install(const StorageUiHooks& hooks) {
  install(g_ui.event, hooks.event);
  install(g_ui.reload_overlays, hooks.reload_overlays);
  install(g_ui.started, hooks.started);
  install(g_ui.post_key, hooks.post_key);
  install(g_ui.show_text, hooks.show_text);
  install(g_ui.close_menu, hooks.close_menu);
}

void storage_ui_event(int source, int event) {
  if (auto fn = g_ui.event.load())
    fn(source, event);
  else
    hook_unset("storage_ui.event");
}

void storage_ui_reload_overlays(int source) {
  if (auto fn = g_ui.reload_overlays.load())
    fn(source);
  else
    hook_unset("storage_ui.reload_overlays");
}

bool storage_ui_started() {
  auto fn = g_ui.started.load();
  if (!fn)
    hook_unset("storage_ui.started");
  // With no hook registered the answer is false, and nothing is called through null.
  return fn && fn();
}

void storage_ui_post_key(uint32_t key) {
  if (auto fn = g_ui.post_key.load())
    fn(key);
  else
    hook_unset("storage_ui.post_key");
}

void storage_ui_show_text(const char* text) {
  if (auto fn = g_ui.show_text.load())
    fn(text);
  else
    hook_unset("storage_ui.show_text");
}

void storage_ui_close_menu() {
  if (auto fn = g_ui.close_menu.load())
    fn();
  else
    hook_unset("storage_ui.close_menu");
}
