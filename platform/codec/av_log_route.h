// libavcodec's own messages (any of its users in the process): errors go to
// the platform's log, the rest nowhere. Every codec on libavcodec calls this
// before it opens one.
#pragma once

void av_log_route();
