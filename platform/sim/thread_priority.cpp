// Thread scheduling on the simulated board, from its settings:
// "rt_priorities = 1" real-time FIFO priorities as on the device;
// "raised_priority = 1" (what a new board has) the process at nice -20 and its
// threads below it, and its scheduling group on the host at the weight of nice
// -20 when the group is the program's own (the program leads a session of its
// own, sched_session_lead); neither (the test boards, many of which share a
// small host with the tests' clients) every thread at normal priority.
#include "platform/thread_priority.h"

#include <dirent.h>
#include <sys/resource.h>

#include <cstdlib>

#include "platform/platform_log.h"
#include "platform/sim/board_settings.h"
#include "platform/sim/sched_group.h"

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

int platform_group_nice(int nice) {
  const SchedGroup g = sched_group_find();
  if (g.kind == SchedGroupKind::kNone) {
    platform_logf("priority: threads from nice %d; the host does not group processes for the scheduler\n", nice);
    return 0;
  }
  const std::string group = sched_group_text(g);
  std::string why;
  if (sched_group_set_nice(g, nice, &why) != 0) {
    platform_logf("priority: threads from nice %d, but their %s keeps its weight (%s%s): each other group gets as "
                  "much CPU as the whole program\n",
                  nice, group.c_str(), why.c_str(), g.own ? "; that needs root or CAP_SYS_NICE" : "");
    return -1;
  }
  platform_logf("priority: threads from nice %d, their %s (the program's own) at the weight of nice %d (%ld)\n", nice,
                group.c_str(), nice, sched_nice_weight(nice));
  return 0;
}
