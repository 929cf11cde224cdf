// Placeholders until the MP4 and JPEG readers exist: each refuses to
// start, so a playback ends with its file closed.
#include "display/output_env.h"
#include "display/playback.h"

int playback_mp4(OutputEnv*) { return -1; }
int playback_jpg(OutputEnv*) { return -1; }
