// The simulated board's shell router behind the shell seam (platform/shell.h):
// the handlers of its commands, its record of every call and its mount table.
#pragma once

#include <string>
#include <vector>

#include "platform/shell.h"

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

// The recorded commands with their exit status, oldest first. The record file
// holds control characters and backslashes of a command escaped ("\x0a",
// "\\") so each call stays one line; these calls (and shell_history) give
// the command as it was run.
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
