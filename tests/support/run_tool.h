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
ToolResult run_tool(const std::vector<std::string>& argv, const std::string& stdin_path = "");
// Whether a program of that name is on PATH.
bool tool_available(const std::string& name);
