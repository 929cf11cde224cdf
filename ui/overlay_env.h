// The overlay thread's environment: it runs the menus and the OSD planes.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/dmai/dmai.h"

struct DisplayEnv;
struct ParamBlock;

struct OverlayEnv {
  const char* name = nullptr;  // "overlay"
  ParamBlock* params = nullptr;
  Rendezvous_Handle hRendezvousInit = nullptr;
  Rendezvous_Handle hRendezvousCleanup = nullptr;
  Fifo_Handle hFifo2 = nullptr;
  Fifo_Handle hFifo1 = nullptr;
  std::atomic<int32_t> error{0};  // -1 after a failed set-up
  DisplayEnv* display = nullptr;
};

// The overlay thread. Its argument is the OverlayEnv.
void* overlayThrFxn(void* arg);

// The overlay thread's command link (opened at its set-up and closed at its
// end; nothing is sent over it). The command processor registers the calls
// before any thread (remote_register); a thread started without them opens
// no link (hook_unset, core/hooks.h).
struct OverlayLinkHooks {
  void (*open)(const char* thread_name);  // logs a failure under the thread's name
  void (*close)();
};
void overlay_set_link_hooks(const OverlayLinkHooks& hooks);
