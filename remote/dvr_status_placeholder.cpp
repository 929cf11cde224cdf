#include "remote/dvr_status_placeholder.h"

#include <atomic>

namespace {
std::atomic<int> g_video_locked{0};
}  // namespace

// Placeholder until the remote-control status word exists.
void set_video_status(int locked) { g_video_locked.store(locked ? 1 : 0); }

int dvr_status_video_locked() { return g_video_locked.load(); }
