// The shell router: accepted shapes reach the simulated handlers, everything
// else is refused with 127 and leaves no trace on the board or the host.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "platform/sim/board_root.h"
#include "platform/clock.h"
#include "platform/fileio.h"
#include "platform/shell.h"
#include "platform/sim/shell_sim.h"
#include "tests/support/host_file.h"
#include "tests/support/test_board.h"

namespace {

// Holds argv[1] from each umount call, or an empty string if it is missing, so a test sees what
// was asked even when the handler refuses.
std::vector<std::string> g_umounts;
// Succeeds only for exactly "umount PATH" where PATH is in the simulated mount table, and removes
// it from the table. Otherwise it writes a message and returns 1.
int fake_umount(const std::vector<std::string>& argv, std::string& out) {
  g_umounts.push_back(argv.size() > 1 ? argv[1] : "");
  if (argv.size() != 2 || shell_mount_remove(argv[1]) != 0) {
    out = "umount: not mounted\n";
    return 1;
  }
  return 0;
}

}  // namespace

TEST(Shell, RefusedShapesCreateNothing) {
  TestBoard b;
  ASSERT_TRUE(b.ok());
  // Unique names, checked inside the root and on the host (relative to "/" and to the cwd).
  const std::string x = "dvr_shell_x_" + std::to_string(getpid());
  const std::string y = "dvr_shell_y_" + std::to_string(getpid());
  // X and Y are absolute paths; x and y are bare names, which are checked against the current
  // folder.
  const std::string X = "/tmp/" + x, Y = "/tmp/" + y;
  // The list covers command lists, both forms of substitution, pipes, and, or, file redirection,
  // backgrounding, newline and CR, grouping, globs, tildes, unbalanced quotes, trailing
  // backslashes, assignment prefixes and blank input. The mount/grep idiom counts only in its
  // exact form: nothing may follow it, and umount must name the path that grep looked for.
  const std::vector<std::string> refused = {
      "mount a b; touch " + X,
      "$(touch " + X + ")",
      "echo $(touch " + X + ")",
      "`touch " + X + "`",
      "echo \"`touch " + X + "`\"",
      "echo \"$(touch " + X + ")\"",
      "touch " + X + " | cat",
      "touch " + X + " && touch " + Y,
      "touch " + X + " || touch " + Y,
      "touch " + X + " > " + Y,
      "touch " + X + " >> " + Y,
      "touch " + X + " < " + Y,
      "touch " + X + " &",
      "touch " + X + "\ntouch " + Y,
      "touch " + X + "\rtouch " + Y,
      "(touch " + X + ")",
      "{ touch " + X + "; }",
      "touch " + X + " 2>&1 ; touch " + Y,
      "touch " + X + " > /dev/null ; touch " + Y,
      "touch " + X + " >/dev/null 2>&1 && touch " + Y,
      "touch /tmp/dvr_shell_*",
      "touch ~/" + x,
      "touch '" + X + "",
      "touch \"" + X,
      "touch " + X + "\\",
      "touch " + X + "\\\rtouch " + Y,
      "touch " + X + "\\\n",
      "mount | grep -q \"on /media/mmc\" && touch " + X,
      "mount | grep -q \"on /media/mmc\" && umount /media/mmc; touch " + X,
      "mount | grep -q \"on /x\" && umount /y",
      "X=1 touch " + X,
      "",
      "   ",
  };
  for (const auto& c : refused) {
    std::string out = "untouched";
    EXPECT_EQ(127, shell_run(c, &out)) << c;
  }
  // Each name must be absent both under the board root and on the host.
  for (const auto& name : {X, Y}) {
    EXPECT_FALSE(host_exists(b.host(name))) << name;
    EXPECT_FALSE(host_exists(name)) << name;
  }
  for (const auto& name : {x, y})
    EXPECT_FALSE(host_exists(name)) << name;
  // Every call was recorded, in order.
  auto rec = shell_records();
  // Refused commands are recorded too, one record per call, so the record count equals the list
  // size.
  ASSERT_EQ(refused.size(), rec.size());
  for (size_t i = 0; i < rec.size(); ++i)
    EXPECT_EQ(127, rec[i].status) << i;
  EXPECT_EQ(refused[0], rec[0].command);
  EXPECT_EQ(refused[13], rec[13].command);
  // Entry 13 holds a newline. The log writes it as \x0a after a tab-separated status, so one
  // command stays on one log line.
  EXPECT_NE(std::string::npos, host_file_text(b.host("/sim/shell.log")).find("127\ttouch " + X + "\\x0atouch " + Y + "\n"));

  ::testing::internal::CaptureStderr();
  // Refused shapes and unknown commands print different messages to standard error.
  EXPECT_EQ(127, shell_run("mount a b; touch " + X, nullptr));
  EXPECT_EQ(127, shell_run("no_such_command", nullptr));
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(std::string::npos, err.find("shell: refused: mount a b; touch " + X + "\n")) << err;
  EXPECT_NE(std::string::npos, err.find("shell: unknown command: no_such_command\n")) << err;
  // An absolute shell path is refused like any other unknown command.
  EXPECT_EQ(127, shell_run("/bin/sh -c true", nullptr));
  // system_printf returns a wait-status value: 127 << 8 is 32512, whose WEXITSTATUS is 127, as
  // system() would report.
  EXPECT_EQ(127 << 8, system_printf("rm -rf /; %s", "true"));
}

TEST(Shell, AcceptedShapesRun) {
  TestBoard b;
  ASSERT_TRUE(b.ok());
  // Each case gives the exact status and output. In the echo cases, unquoted runs of spaces
  // collapse to one, quotes keep spaces and ; |, and a backslash keeps &. Only the redirections to
  // /dev/null and 2>&1 are accepted.
  struct Case {
    std::string command;
    int status;
    std::string output;
  } cases[] = {
      {"true", 0, ""},
      {"sync", 0, ""},
      {"false", 1, ""},
      {"sleep 3", 0, ""},
      {"sleep x", 1, "sleep: invalid time interval 'x'\n"},
      {"echo a  'b  c' \"d;e|f\" g\\&h", 0, "a b  c d;e|f g&h\n"},
      {"echo -n x", 0, "x"},
      {"echo '$(touch y)' \"x\\\"y\"", 0, "$(touch y) x\"y\n"},
      {"echo hi 2>&1", 0, "hi\n"},
      {"echo hi >/dev/null", 0, ""},
      {"echo hi > /dev/null 2>&1", 0, ""},
      {"echo hi 2>/dev/null", 0, "hi\n"},
      {"echo hi 2> /dev/null", 0, "hi\n"},
      {"mkdir -p /media/mmc/a/b/c", 0, ""},
      {"mkdir -p /media/mmc/a/b/c", 0, ""},
      {"mkdir /media/mmc/a", 1, "mkdir: /media/mmc/a: File exists\n"},
      {"touch /media/mmc/a/f1 /media/mmc/a/f2", 0, ""},
      {"cp /media/mmc/a/f1 /media/mmc/a/b", 0, ""},
      {"cp /media/mmc/a/f1 /usr/html/copy", 0, ""},
      {"cp /media/mmc/a/f1 ''", 1, "cp: usage: cp SOURCE DEST\n"},
      {"mkdir -p ''", 1, "mkdir: : No such file or directory\n"},
      {"rm -f /media/mmc/a/f2 /media/mmc/a/none", 0, ""},
      {"rm /media/mmc/a/none", 1, "rm: /media/mmc/a/none: No such file or directory\n"},
      {"rm -f /media/mmc/a", 1, "rm: /media/mmc/a: Is a directory\n"},
      {"rm -rf /media/mmc", 1, "rm: option -rf is not available\n"},
      {"hwclock -w -f /dev/rtc1", 0, ""},
      {"hwclock -s", 1, "hwclock: only \"hwclock -w -f /dev/rtc1\" is available\n"},
      {"reboot", 0, ""},
      {"halt", 0, ""},
      {"dmesg > /media/mmc/dmesg.txt", 0, ""},
  };
  for (const auto& c : cases) {
    std::string out;
    // The output must match exactly, so an extra space or newline fails.
    EXPECT_EQ(c.status, shell_run(c.command, &out)) << c.command;
    EXPECT_EQ(c.output, out) << c.command;
  }
  struct stat st{};
  EXPECT_EQ(0, ::stat(b.host("/media/mmc/a/b/c").c_str(), &st));
  EXPECT_TRUE(host_exists(b.host("/media/mmc/a/f1")));
  EXPECT_FALSE(host_exists(b.host("/media/mmc/a/f2")));
  EXPECT_TRUE(host_exists(b.host("/media/mmc/a/b/f1")));
  EXPECT_TRUE(host_exists(b.host("/usr/html/copy")));
  // dmesg's redirection into a file on the card is accepted, and the file gets the kernel log
  // text.
  EXPECT_NE(std::string::npos, host_file_text(b.host("/media/mmc/dmesg.txt")).find("Linux version"));
  // reboot and halt only write a line to power.log.
  std::string power = host_file_text(b.host("/sim/power.log"));
  EXPECT_NE(std::string::npos, power.find(" reboot\n"));
  EXPECT_NE(std::string::npos, power.find(" halt\n"));

  auto rec = shell_records();
  // Records pair one to one with the cases, in order, with the same statuses.
  ASSERT_EQ(std::size(cases), rec.size());
  for (size_t i = 0; i < rec.size(); ++i) {
    EXPECT_EQ(cases[i].command, rec[i].command);
    EXPECT_EQ(cases[i].status, rec[i].status);
  }
  shell_history_clear();
  EXPECT_TRUE(shell_history().empty());
}

TEST(Shell, DateShowsTheSimulatedClock) {
  TestBoard b;
  ASSERT_TRUE(b.ok());
  // The wall time is saved and put back, so later tests keep their clock.
  time_t before = clock_wall_time();
  ASSERT_EQ(0, clock_wall_set(1000000000));  // 2001-09-09 01:46:40 UTC
  std::string out;
  EXPECT_EQ(0, shell_run("date", &out));
  clock_wall_set(before);
  // The output starts with the set time. The last seconds digit is left open, so a tick between
  // setting the clock and running date still matches.
  EXPECT_EQ(0u, out.find("Sun Sep  9 01:46:4")) << out;
  EXPECT_NE(std::string::npos, out.find("UTC 2001\n")) << out;
}

TEST(Shell, FilesStayInsideTheRoot) {
  TestBoard b;
  ASSERT_TRUE(b.ok());
  const std::string name = "dvr_shell_escape_" + std::to_string(getpid());
  // The ../ steps stop at the board root, so the folder is made at root/tmp and not on the host.
  EXPECT_EQ(0, shell_run("mkdir -p /media/mmc/../../../../tmp/" + name, nullptr));
  EXPECT_EQ(0, shell_run("touch /../../tmp/" + name + "/f", nullptr));
  EXPECT_TRUE(host_exists(b.host("/tmp/" + name + "/f")));
  EXPECT_FALSE(host_exists("/tmp/" + name));
}

TEST(Shell, UnmountIdiomFollowsTheMountTable) {
  TestBoard b;
  ASSERT_TRUE(b.ok());
  // The idiom's umount goes to fake_umount, which changes the mount table that grep reads.
  shell_register("umount", fake_umount);
  g_umounts.clear();
  const std::string idiom = "mount | grep -q \"on /media/mmc\" && umount /media/mmc";
  // With nothing mounted, grep -q fails with 1 and && skips umount.
  EXPECT_EQ(1, shell_run(idiom, nullptr));  // nothing mounted: umount does not run
  EXPECT_TRUE(g_umounts.empty());

  ASSERT_EQ(0, shell_mount_add({"/dev/mmcblk0p1", "/media/mmc", "vfat", "ro,usefree"}));
  ASSERT_EQ(0, shell_mount_add({"/dev/sda1", "/media/usb disk", "vfat", "rw"}));
  EXPECT_TRUE(shell_mounted("/media/mmc"));
  EXPECT_FALSE(shell_mounted("/media/int"));
  // Each entry is one line of "DEV on DIR type FS (OPTS)", in the order added.
  EXPECT_EQ("/dev/mmcblk0p1 on /media/mmc type vfat (ro,usefree)\n/dev/sda1 on /media/usb disk type vfat (rw)\n",
            shell_mount_text());
  // The first run unmounts, so the next grep fails. A caller repeating the idiom while it returns
  // 0 stops after one pass.
  EXPECT_EQ(0, shell_run(idiom, nullptr));
  ASSERT_EQ(1u, g_umounts.size());
  EXPECT_EQ("/media/mmc", g_umounts[0]);
  EXPECT_EQ(1, shell_run(idiom, nullptr));  // run "while it succeeds": the loop ends
  EXPECT_EQ(1u, g_umounts.size());
  // A quoted mount point with a space matches its table entry.
  EXPECT_EQ(0, shell_run("mount | grep -q \"on /media/usb disk\" && umount \"/media/usb disk\"", nullptr));
  EXPECT_TRUE(shell_mounts().empty());

  auto rec = shell_records();
  // Four runs of shell_run are recorded here; shell_mount_add calls are not.
  ASSERT_EQ(4u, rec.size());
  EXPECT_EQ(idiom, rec[0].command);
  EXPECT_EQ(1, rec[0].status);
  EXPECT_EQ(0, rec[1].status);
  // With the handler unregistered, umount is an unknown command, and the idiom gives 127 even
  // though the path is mounted.
  shell_register("umount", nullptr);
  ASSERT_EQ(0, shell_mount_add({"/dev/x", "/mnt/loop", "vfat", "rw"}));
  EXPECT_EQ(127, shell_run("mount | grep -q \"on /mnt/loop\" && umount /mnt/loop", nullptr));
  // A newline in a mount point would break the one-line-per-mount text, so the entry is refused
  // with -1.
  EXPECT_EQ(-1, shell_mount_add({"/dev/x", "/mnt/a\nb", "vfat", "rw"}));
}

TEST(Shell, SplitGivesTheWords) {
  std::vector<std::string> argv;
  // The trailing 2>&1 is dropped; only the words remain.
  ASSERT_TRUE(shell_split("mount -o ro,usefree /dev/mmcblk0p1 /media/mmc 2>&1", argv));
  EXPECT_EQ((std::vector<std::string>{"mount", "-o", "ro,usefree", "/dev/mmcblk0p1", "/media/mmc"}), argv);
  // Quotes inside a word are removed, joining it as one argument.
  ASSERT_TRUE(shell_split(
      "/sbin/modprobe g_mass_storage file=/mnt/image stall=n iManufacturer=\"Kes trel\" iProduct='A B'", argv));
  EXPECT_EQ("iManufacturer=Kes trel", argv[4]);
  EXPECT_EQ("iProduct=A B", argv[5]);
  // "2> /dev/null" with a space is dropped as well, leaving two words.
  ASSERT_TRUE(shell_split("umount /mnt/loop 2> /dev/null", argv));
  EXPECT_EQ(2u, argv.size());
  // Only the accepted redirections may end a command. A ";", 2>&2, 1>/dev/null, or a word after a
  // redirection makes the split fail.
  EXPECT_FALSE(shell_split("a;b", argv));
  EXPECT_FALSE(shell_split("a 2>&2", argv));
  EXPECT_FALSE(shell_split("a 1>/dev/null", argv));
  EXPECT_FALSE(shell_split("a > /dev/null extra", argv));
}

TEST(Shell, PopenGivesTheOutputAndStatus) {
  TestBoard b;
  ASSERT_TRUE(b.ok());
  FILE* f = shell_popen("echo one two");
  ASSERT_NE(nullptr, f);
  char line[80];
  ASSERT_NE(nullptr, fgets(line, sizeof line, f));
  EXPECT_STREQ("one two\n", line);
  EXPECT_EQ(nullptr, fgets(line, sizeof line, f));
  // shell_pclose returns a wait-status value, so the WIFEXITED and WEXITSTATUS macros apply.
  int st = shell_pclose(f);
  EXPECT_TRUE(WIFEXITED(st));
  EXPECT_EQ(0, WEXITSTATUS(st));

  // With 2>&1, the error text arrives on the stream.
  f = shell_popen("mkdir /no/such/dir 2>&1");
  ASSERT_NE(nullptr, f);
  ASSERT_NE(nullptr, fgets(line, sizeof line, f));
  EXPECT_STREQ("mkdir: /no/such/dir: No such file or directory\n", line);
  EXPECT_EQ(1, WEXITSTATUS(shell_pclose(f)));

  // A refused command still gives a stream, but it is empty, status 127, and reboot never runs, so
  // there is no power.log.
  f = shell_popen("touch x; reboot");
  ASSERT_NE(nullptr, f);
  EXPECT_EQ(nullptr, fgets(line, sizeof line, f));
  EXPECT_EQ(127, WEXITSTATUS(shell_pclose(f)));
  EXPECT_FALSE(host_exists(b.host("/sim/power.log")));
  // A stream that didn't come from shell_popen gives -1.
  EXPECT_EQ(-1, shell_pclose(stdin));
}

TEST(Shell, SpawnOnlyRecords) {
  TestBoard b;
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(-1, shell_find_spawned("getty"));
  // Spawning only records the command: pids are positive and increase, and nothing is run.
  int pid = shell_spawn("/sbin/getty", {"-n", "-l", "/bin/sh", "115200", "/dev/ttyS0"});
  ASSERT_GT(pid, 0);
  int pid2 = shell_spawn("/usr/sbin/daemon", {});
  EXPECT_GT(pid2, pid);
  // The short name finds the pid of the spawned path.
  EXPECT_EQ(pid, shell_find_spawned("getty"));
  EXPECT_EQ(pid2, shell_find_spawned("daemon"));
  EXPECT_EQ(-1, shell_find_spawned("httpd"));
  // An argument holding a newline is refused with -1.
  EXPECT_EQ(-1, shell_spawn("/sbin/x", {"a\nb"}));
  auto h = shell_history();
  ASSERT_EQ(3u, h.size());
  EXPECT_EQ("spawn /sbin/getty -n -l /bin/sh 115200 /dev/ttyS0", h[0]);
  // sim/spawned gets one line per spawn: the pid, a space, then the path and its arguments.
  EXPECT_EQ(std::to_string(pid) + " /sbin/getty -n -l /bin/sh 115200 /dev/ttyS0\n" + std::to_string(pid2) +
                " /usr/sbin/daemon\n",
            host_file_text(b.host("/sim/spawned")));
}
