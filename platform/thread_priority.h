// How the program's threads are scheduled on this board. The program asks
// here at start-up; the board decides.
#pragma once

enum class ThreadScheduling {
  // Every thread at normal priority (a board that shares a small host with
  // other work, as the test boards do).
  kNormal,
  // The process at nice -20 and its threads below that in the order of
  // their urgency: the recorder keeps real time beside other work.
  kRaised,
  // Real-time FIFO priorities, as on the device.
  kRealTime,
};

ThreadScheduling platform_thread_scheduling();

// Sets the nice value of every thread the process has now, the board's own
// included (a thread made later starts with its maker's). 0, or -1 when the
// host refused it for one of them.
int platform_process_nice(int nice);

// Gives the process's own scheduling group the weight of a thread at nice,
// where the host groups processes for the scheduler (by session or by control
// group): there a thread's nice value weighs only within its group, and
// another group's processes would get as much of the CPUs as the whole
// program. Says in the log, once, what the program got. 0 when raised or
// when the host does not group; -1 when the group keeps its weight.
int platform_group_nice(int nice);
