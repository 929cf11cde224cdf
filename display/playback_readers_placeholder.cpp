// Placeholder until the JPEG reader exists: it refuses to start, so a
// playback ends with its file closed.
#include "display/output_env.h"
#include "display/playback.h"

int playback_jpg(OutputEnv*) { return -1; }
