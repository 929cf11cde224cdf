// The overlay thread: owns the OSD planes, follows the display's standard and
// runs the user interface between those checks.
#include <atomic>
#include <cstdio>

#include "core/hooks.h"
#include "core/log.h"
#include "core/param_store.h"
#include "core/quit.h"
#include "core/threads.h"
#include "display/display_env.h"
#include "display/overlay_window.h"
#include "platform/dmai/dmai.h"
#include "ui/osd_draw.h"
#include "ui/osd_planes.h"
#include "ui/overlay_env.h"
#include "ui/ui_core.h"
#include "ui/ui_storage.h"

namespace {

constexpr int32_t kOverlayBufferSize = 1 << 20;

std::atomic<void (*)(const char*)> g_link_open{nullptr};
std::atomic<void (*)()> g_link_close{nullptr};

struct OverlayThread {
  OverlayEnv* env = nullptr;
  Buffer_Handle buffer = nullptr;  // handed to the first FIFO; nothing reads it
  bool link_started = false;  // the command link: opened and closed, nothing sent over it
};

bool set_up(OverlayThread& t) {
  t.buffer = Buffer_create(kOverlayBufferSize, &Buffer_Attrs_DEFAULT);
  if (!t.buffer) {
    log_printf("%s %d: Failed to allocate overlay buffer\n", t.env->name, __LINE__);
    return false;
  }
  if (auto open = g_link_open.load()) {
    open(t.env->name);
    t.link_started = true;
  } else {
    hook_unset("overlay_link.open");
  }
  return true;
}

// The display's standard: its output standard, or the capture's when that is 0.
int32_t display_standard(const OverlayEnv* env) {
  if (!env->display)
    return 0;
  const int32_t s = env->display->standard.load();
  return s != 0 ? s : env->display->captureStd.load();
}

bool start_interface(OverlayThread& t) {
  osd_set_standard(4);
  overlay_set_window(4);
  const ParamBlock* p = t.env->params ? t.env->params : get_params();
  osd_set_cell_size(p ? p->dvr_menu_text_size : 0);
  if (overlay_hd(t.env) != 0)
    return false;
  dvr_ui_start();
  osd_fill_bytes(0, 470, 64, 8, 0xFF);  // 32 pixels x 8 lines at (0, 470)
  return true;
}

// One pass: re-create the planes for a new standard, then one step of the interface. false to leave.
bool run_pass(OverlayThread& t) {
  const int32_t std = display_standard(t.env);
  if (std != osd_standard() || !osd_planes_open()) {
    if (std == 0) {
      quit_code_wait_ms(1000);
      return true;
    }
    osd_set_standard(std);
    if (overlay_hd(t.env) != 0)
      return false;
    overlay_set_window(std);
    overlay_flip();
  }
  dvr_ui_step();
  return true;
}

// A set-up failure still lets the storage tick run: the interface counts as started.
void idle_after_failure(OverlayThread& t) {
  t.env->error = -1;
  log_printf("%s: set-up failed, the user interface does not run\n", t.env->name);
  ui_set_started(true);
  quit_code_wait();
}

void clean_up(OverlayThread& t) {
  myRendezvousCleanup(t.env->hRendezvousCleanup, t.env->name);
  if (auto close = g_link_close.load(); t.link_started && close)
    close();
  overlay_planes_close();
  if (t.buffer)
    Buffer_delete(t.buffer);  // the FIFO that holds it has no reader
}

}  // namespace

void overlay_set_link_hooks(const OverlayLinkHooks& hooks) {
  g_link_open.store(hooks.open);
  g_link_close.store(hooks.close);
}

void* overlayThrFxn(void* arg) {
  OverlayThread t;
  t.env = static_cast<OverlayEnv*>(arg);
  bool ok = set_up(t);
  myRendezvousMeet(t.env->hRendezvousInit, t.env->name);
  if (ok && t.env->hFifo1 && Fifo_put(t.env->hFifo1, t.buffer) != Dmai_EOK) {
    log_printf("%s %d: Failed to put overlay buffer\n", t.env->name, __LINE__);
    ok = false;
  }
  ok = ok && start_interface(t);
  if (!ok) {
    idle_after_failure(t);
  } else {
    while (quit_code_get() == kQuitRunning)
      if (!run_pass(t)) {
        t.env->error = -1;
        idle_after_failure(t);
        break;
      }
  }
  clean_up(t);
  return nullptr;
}
