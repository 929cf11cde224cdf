// Runs the independent Python clients of tests/remote (python3-serial on the
// far end of a booted board's serial port) and reads their verdicts.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "tests/support/run_tool.h"

namespace python_client {

constexpr const char* kPython = "/usr/bin/python3";

inline std::string source_path(const std::string& rel) {
  const char* src = std::getenv("DVR_SOURCE_DIR");
#ifdef DVR_SOURCE_DIR_DEFAULT
  if (!src || !*src)
    src = DVR_SOURCE_DIR_DEFAULT;
#endif
  return std::string(src ? src : ".") + "/" + rel;
}

inline std::string board_tool() {
  const char* dir = std::getenv("DVR_BUILD_DIR");
#ifdef DVR_BUILD_DIR_DEFAULT
  if (!dir || !*dir)
    dir = DVR_BUILD_DIR_DEFAULT;
#endif
  return std::string(dir ? dir : ".") + "/tools/dvr-board";
}

// Whether python3 with the serial module is there (scripts/setup.sh installs it).
inline bool available() {
  return access(kPython, X_OK) == 0 && run_tool({kPython, "-c", "import serial"}).status == 0;
}

// Runs script (a path under the source tree) with its scenario, the board root and args.
inline ToolResult run(const std::string& script, const std::string& scenario, const std::string& root,
                      const std::vector<std::string>& args = {}) {
  std::vector<std::string> argv = {"env", "DVR_BOARD_TOOL=" + board_tool(), kPython, source_path(script), scenario,
                                   root};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_tool(argv);
}

// One scenario of the protocol's client (tests/remote/dvr_client.py): its output holds
// "PASS <scenario>" on success.
inline ToolResult dvr_client(const std::string& root, const std::string& scenario,
                             const std::vector<std::string>& args = {}) {
  return run("tests/remote/dvr_client.py", scenario, root, args);
}

}  // namespace python_client
