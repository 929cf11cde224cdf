// How the program's threads are scheduled on this board. The program asks
// here at start-up instead of reading the board's settings.
#pragma once

enum class ThreadScheduling {
  // Every thread at normal priority (board setting raised_priority = 0: the
  // test boards, many of which share a small host with the tests' clients).
  kNormal,
  // The process at nice -20 and its threads below that in the order of
  // their urgency (raised_priority = 1, what a new board has): the recorder
  // keeps real time beside other work on the host.
  kRaised,
  // Real-time FIFO priorities as on the device (rt_priorities = 1).
  kRealTime,
};

ThreadScheduling platform_thread_scheduling();

// Sets the nice value of every thread the process has now, the board's own
// included (a thread made later starts with its maker's). 0, or -1 when the
// host refused it for one of them.
int platform_process_nice(int nice);
