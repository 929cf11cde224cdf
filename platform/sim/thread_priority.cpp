// Thread scheduling on the simulated board, from its settings:
// "rt_priorities = 1" real-time FIFO priorities as on the device;
// "raised_priority = 1" (what a new board has) the process at nice -20 and its
// threads below it; neither (the test boards, many of which share a small host
// with the tests' clients) every thread at normal priority.
#include "platform/thread_priority.h"

#include <dirent.h>
#include <sys/resource.h>

#include <cstdlib>

#include "platform/sim/board_settings.h"

ThreadScheduling platform_thread_scheduling() {
  if (board_setting_int("rt_priorities", 0) == 1)
    return ThreadScheduling::kRealTime;
  if (board_setting_int("raised_priority", 0) == 1)
    return ThreadScheduling::kRaised;
  return ThreadScheduling::kNormal;
}

int platform_process_nice(int nice) {
  // On Linux a nice value belongs to one thread: each one of the process is set.
  DIR* tasks = opendir("/proc/self/task");
  if (tasks == nullptr)
    return setpriority(PRIO_PROCESS, 0, nice);
  int rc = 0;
  while (const dirent* e = readdir(tasks)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9')
      continue;
    if (setpriority(PRIO_PROCESS, id_t(std::strtoul(e->d_name, nullptr, 10)), nice) != 0)
      rc = -1;
  }
  closedir(tasks);
  return rc;
}
