// The shell seam. The program drives storage, kernel modules and system state
// through shell commands ("mount ...", "sync", "reboot"). On the simulated
// board a router takes each command line: a known command shape goes to a
// simulated handler, anything else is refused with exit status 127 and a log
// line. Nothing is ever run by /bin/sh or on the host. Every call is recorded,
// one line each, in the board root ("sim/shell.log": "<status>\t<command>").
#pragma once

#include <cstdio>
#include <string>
#include <vector>

// Formats and runs a command; the result is like system(): the exit status
// in the high byte (0 success, 127 << 8 refused), -1 when nothing could run.
int system_printf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Runs a command line; its exit status (0..255, 127 refused) and output text.
int shell_run(const std::string& command, std::string* output);
// A FILE from which the command's output is read (the popen idiom); closed with shell_pclose, which returns its status like pclose.
FILE* shell_popen(const std::string& command);
int shell_pclose(FILE* f);

// Starts a detached program on the simulated board (login console, daemons).
// Nothing is executed: the router records "spawn <program> <args>" and
// remembers the program as running. Returns a simulated process id (> 0) or -1.
int shell_spawn(const std::string& program, const std::vector<std::string>& args);
// Whether a program started with shell_spawn whose command contains the text runs (simulated process id or -1).
int shell_find_spawned(const std::string& text);
// Ends a program started with shell_spawn: it leaves the list and the record
// gains "stop <id> <program> <args>". 0, or -1 when no such program runs.
int shell_stop_spawned(int id);

// A simulated command: argv as parsed (quotes removed), output text to fill.
// Returns the exit status.
using ShellHandler = int (*)(const std::vector<std::string>& argv, std::string& out);
// Registers a handler for a command name ("mount", "/sbin/modprobe", ...);
// replaces an earlier one, nullptr removes it. Built in: sync, true, false,
// sleep (returns at once), echo, date, "hwclock -w -f /dev/rtc1", touch,
// mkdir [-p], rm [-f], cp, halt/reboot/poweroff (noted in "sim/power.log"),
// dmesg.
void shell_register(const std::string& name, ShellHandler handler);
// Registers the file system of a block device ("/dev/loop0"): a "mount"
// naming the device, and an "umount" of a mount point the mount table holds
// for it, go to this handler instead of the commands' own. nullptr removes it.
void shell_register_device(const std::string& device, ShellHandler handler);
// Lets a command's output go to a file of the board with a trailing "> FILE"
// (written through the file seam): dmesg, and what later handlers add (unzip -l).
void shell_allow_output_file(const std::string& name);

// The recorded commands of this board root (from the record file), oldest
// first. The file holds control characters and backslashes of a command
// escaped ("\x0a", "\\") so each call stays one line; these calls give the
// command as it was run.
std::vector<std::string> shell_history();
struct ShellRecord {
  int status;
  std::string command;
};
std::vector<ShellRecord> shell_records();
// Forgets the record (tests).
void shell_history_clear();

// The simulated board's mount table ("sim/mounts" in the board root, so other
// processes on the board see it), kept by the mount and umount handlers. The
// router consults it for "mount | grep -q \"on X\" && umount X".
struct ShellMount {
  std::string device, point, type, options;
};
std::vector<ShellMount> shell_mounts();
// The table as "mount" prints it: "<device> on <point> type <type> (<options>)" lines.
std::string shell_mount_text();
// Whether "mount | grep -q \"on X\"" would succeed.
bool shell_mounted(const std::string& point);
// Adds (or replaces by mount point) / removes an entry; 0 or -1.
int shell_mount_add(const ShellMount& m);
int shell_mount_remove(const std::string& point);

// Splits a command line into words the way the router does. Returns false
// for anything that is not one plain command (";", "|", "&", "$", "`",
// globs, line breaks, redirections other than the accepted endings "2>&1",
// ">/dev/null", "> /dev/null 2>&1", "2>/dev/null" and, for the commands allowed
// to, "> FILE"). The endings are not part of argv.
bool shell_split(const std::string& command, std::vector<std::string>& argv);
