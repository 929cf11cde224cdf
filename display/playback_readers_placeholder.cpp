// Placeholders until the TS and JPEG readers exist: each refuses to
// start, so a playback ends with its file closed.
#include "display/output_env.h"
#include "display/playback.h"

int playback_ts(OutputEnv*) { return -1; }
int playback_jpg(OutputEnv*) { return -1; }
