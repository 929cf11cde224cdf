// Runs an independent host tool (ffmpeg, ffprobe, djpeg ...) for a test's
// checks: the program by name from PATH with the arguments as given, never
// through a shell. Its output and error text are captured.
#pragma once

#include <string>
#include <vector>

struct ToolResult {
  int status = -1;   // exit status, or -1 when it could not run or was killed
  std::string out;   // standard output
  std::string err;   // standard error
};

// argv[0] is the program. stdin_path, when given, is opened as its input.
// ffmpeg and ffprobe decode their inputs with one thread each unless argv
// sets -threads (the same pictures, for less CPU time on a loaded host).
//
// An ffmpeg run that makes one file from ffmpeg's own sources only (every
// input "-f lavfi") makes the same bytes for the same arguments: under ctest
// (DVR_BUILD_DIR set) the file is kept in the build's "tool-cache" and the
// next run with the same arguments and the same kind of output file gets a
// copy, without a start of ffmpeg. Only a run that succeeded without a word
// on its error output is kept.
ToolResult run_tool(const std::vector<std::string>& argv, const std::string& stdin_path = "");
// Whether a program of that name is on PATH.
bool tool_available(const std::string& name);
