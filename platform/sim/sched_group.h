// The scheduling group the host puts the program in, and its weight.
//
// A host may group processes for the scheduler: by session (the kernel's
// automatic groups) or by control group (the cpu controller). A thread's nice
// value then weighs only against the threads of its own group, and each group
// as a whole gets its share of the CPUs against the others: another user's
// job in a group of its own gets as much as the whole recorder, whatever the
// recorder's nice values. A board that raises the program's priority raises
// its group's weight too, but only a group that holds the program alone: a
// group shared with other processes is never changed.
#pragma once

#include <sys/types.h>

#include <string>

enum class SchedGroupKind {
  kNone,     // the host does not group: nice values weigh against every thread
  kSession,  // the session's automatic group ("/proc/PID/autogroup")
  kControl,  // a control group of the cpu controller (v1 "cpu.shares", v2 "cpu.weight.nice")
};

struct SchedGroup {
  SchedGroupKind kind = SchedGroupKind::kNone;
  std::string name;         // as the host names it: "/autogroup-57", "/user.slice/x"
  std::string weight_file;  // the host file that holds its weight
  bool v2 = false;          // a control group of the unified hierarchy
  bool own = false;         // the process alone is in it (a session it leads)
};

// The group of process pid (0: this one), from the host's files under host
// ("": the host itself; tests give a copy of those files).
SchedGroup sched_group_find(const std::string& host = "", pid_t pid = 0);

// "session group /autogroup-57", "control group /user.slice/x", "no group".
std::string sched_group_text(const SchedGroup& g);

// The group's weight as its file says (a thread at nice 0 weighs 1024): 0, or -1.
int sched_group_weight(const SchedGroup& g, long* weight);

// Gives a group of the program's own the weight of a thread at nice and reads
// it back: 0; or -1 with why (a shared group, a refusal of the host).
int sched_group_set_nice(const SchedGroup& g, int nice, std::string* why);

// The weight of a thread at nice (-20 to 19), the kernel's table: 1024 at 0, 88761 at -20.
long sched_nice_weight(int nice);

// Before any thread exists, on a board that raises its priority and a host
// that groups by session: the program goes on as the leader of a session of
// its own, so that the session's group is its own. A process that leads no
// session (started from a terminal, a script or a test) forks: the child goes
// on as the program, and the process its starter knows stays behind as its
// keeper, which passes on the signals it gets (SIGINT, SIGTERM, SIGHUP,
// SIGQUIT, SIGALRM, SIGUSR1, SIGUSR2: Ctrl-C at the terminal reaches the
// keeper alone) and ends as the program ends, with its status: it never
// returns. The program ends in order when its keeper dies.
void sched_session_lead();
