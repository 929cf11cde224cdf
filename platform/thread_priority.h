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
