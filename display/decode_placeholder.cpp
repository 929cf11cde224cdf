// Placeholder until playback decoding exists: the playback issue replaces
// decodeMain with the H.264 and JPEG decoders. Until then Stream mode shows
// nothing and returns when the display leaves it or quit is set.
#include "core/board.h"
#include "core/quit.h"
#include "core/thread_access.h"
#include "display/decode.h"
#include "display/display_env.h"
#include "display/display_wakeup.h"

void decodeMain() {
  DisplayEnv* env = getDisplayEnv();
  while (quit_code_get() == 0 && env->mode.load() == kDisplayStream)
    display_wait_wakeup(100);
}
