// The shell seam. The program drives storage, kernel modules and system state
// through shell commands ("mount ...", "sync", "reboot") and starts the
// board's daemons and login console through these calls. What runs a command
// is the board's business: the program only sees an exit status and output.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

// Formats and runs a command; the result is like system(): the exit status
// in the high byte (0 success, 127 << 8 a command the board does not have),
// -1 when nothing could run.
int system_printf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Runs a command line; its exit status (0..255, 127 refused) and output text.
int shell_run(const std::string& command, std::string* output);
// A FILE from which the command's output is read (the popen idiom); closed with shell_pclose, which returns its status like pclose.
FILE* shell_popen(const std::string& command);
int shell_pclose(FILE* f);

// Starts a detached program on the board (login console, daemons). Returns
// its process id (> 0) or -1.
int shell_spawn(const std::string& program, const std::vector<std::string>& args);
// Whether a program started with shell_spawn whose command contains the text runs (its process id or -1).
int shell_find_spawned(const std::string& text);
// Ends a program started with shell_spawn. 0, or -1 when no such program runs.
int shell_stop_spawned(int id);

// The commands run on this board so far, oldest first, each as
// "<status>\t<command>" (a started program as "spawn <program> <args>").
std::vector<std::string> shell_history();
