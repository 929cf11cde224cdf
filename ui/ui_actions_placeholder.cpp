// Placeholders for the first menus issue: the main menu, the recorder's
// start, stop and snapshot actions, the play menu, the play and view actions
// and the language files. Each logs and counts its call.
#include <atomic>
#include <mutex>

#include "core/log.h"
#include "ui/ui_actions.h"

namespace {
std::mutex g_lock;
UiActionCounts g_counts;
std::atomic<int> g_start_result{0};

void count(int UiActionCounts::*field) {
  std::lock_guard<std::mutex> g(g_lock);
  g_counts.*field += 1;
}
}  // namespace

UiActionCounts ui_action_counts() {
  std::lock_guard<std::mutex> g(g_lock);
  return g_counts;
}

void ui_action_counts_reset() {
  std::lock_guard<std::mutex> g(g_lock);
  g_counts = UiActionCounts{};
}

void ui_action_set_start_result(int running) { g_start_result.store(running); }

void ui_action_count_overlay(bool render) {
  count(render ? &UiActionCounts::render_overlay : &UiActionCounts::toggle_overlay);
}

void main_menu(int recording) {
  log_printf("%s: recording=%d (not built yet)\n", __func__, recording);
  count(&UiActionCounts::main_menu);
}
int start_recording() {
  log_printf("%s: not built yet\n", __func__);
  count(&UiActionCounts::start_recording);
  return g_start_result.load();
}
void stop_recording() {
  log_printf("%s: not built yet\n", __func__);
  count(&UiActionCounts::stop_recording);
}
void take_snapshot() {
  log_printf("%s: not built yet\n", __func__);
  count(&UiActionCounts::take_snapshot);
}
void play_video_menu() {
  log_printf("%s: not built yet\n", __func__);
  count(&UiActionCounts::play_video_menu);
}
void play_file_action(int source, const char* name) {
  log_printf("%s: %d %s (not built yet)\n", __func__, source, name);
}
void view_snapshot_action(int source, const char* name) {
  log_printf("%s: %d %s (not built yet)\n", __func__, source, name);
}
int load_language_file(const char* name) {
  log_printf("%s: %s (not built yet)\n", __func__, name);
  return -1;
}
