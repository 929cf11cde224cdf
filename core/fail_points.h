// Steps of the program that fail on purpose, so tests can prove that every
// failure path ends cleanly: a step fails when its name is listed in the
// environment variable DVR_FAIL_POINTS (comma-separated), read once, at the
// first step that asks.
//
// Every step that can fail is one row of kFailPoints: its name, and what
// fails. A family's row ("fifo", "thread") stands for one step per member,
// named "<family>:<member>" ("thread:videoA"). Parsing, the log line for a
// name that is none of them and the README's list all come from this table.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <span>
#include <string>

enum class FailPoint : int {
  thread_attrs,
  rendezvous,
  priority,
  pause,
  display_alloc,
  fifo,
  thread,
  count_,
};

// The FIFOs the start-up creates, by what they carry.
inline constexpr const char* kFailPointFifos[] = {"capture", "display", "overlay", "audio", "playback", "gpio"};
// The threads the start-up creates, in their order (the names of the thread table).
inline constexpr const char* kBootThreadSteps[] = {"worker",  "capture_hd", "videoA",    "videoB", "display_hd",
                                                   "overlay", "sound",      "playback",  "gpio",   "output_hd",
                                                   "record",  "snapshot",   "serial"};

struct FailPointRow {
  FailPoint point;
  const char* name;                          // in DVR_FAIL_POINTS (a family's: before the ':')
  const char* what;                          // what fails
  std::span<const char* const> members;  // a family's members; empty for a single step
};

// One row per step, in the order of FailPoint.
inline constexpr FailPointRow kFailPoints[] = {
    {FailPoint::thread_attrs, "thread_attrs", "initialising the threads' attributes", {}},
    {FailPoint::rendezvous, "rendezvous", "creating the start rendezvous", {}},
    {FailPoint::priority, "priority", "setting a thread's real-time priority", {}},
    {FailPoint::pause, "pause", "creating the sound playback's pause gate", {}},
    {FailPoint::display_alloc, "display:alloc", "allocating the video output's display object", {}},
    {FailPoint::fifo, "fifo", "creating the FIFOs that carry it", kFailPointFifos},
    {FailPoint::thread, "thread", "creating that thread", kBootThreadSteps},
};

namespace fail_point_detail {
consteval bool rows_follow_the_points() {
  for (size_t i = 0; i < std::size(kFailPoints); ++i)
    if (kFailPoints[i].point != static_cast<FailPoint>(i) || kFailPoints[i].members.size() > 32)
      return false;
  return std::size(kFailPoints) == static_cast<size_t>(FailPoint::count_);
}
}  // namespace fail_point_detail
static_assert(fail_point_detail::rows_follow_the_points(), "every FailPoint has its row, in order");

// Whether the step fails; member names the step of a family ("videoA" of
// FailPoint::thread) and is ignored for a single step.
bool fail_point(FailPoint point, const char* member = nullptr);
// Arms the steps a DVR_FAIL_POINTS text names, in place of those armed
// before (the environment's included). A name that is no step is logged,
// once, with the steps there are; returns how many such names there were.
int fail_points_arm_text(const char* names);
// Every step's name, separated by ", " ("thread_attrs, ..., fifo:capture, ...").
std::string fail_point_names();
