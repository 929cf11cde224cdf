// The process-wide codec lock: every codec engine call that must not run
// beside another (engine open and close, the runtime's end) is made under it.
#pragma once

#include <mutex>

std::mutex& codec_lock();
