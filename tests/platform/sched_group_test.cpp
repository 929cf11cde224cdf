// The program's scheduling group on the host: which group the host's files
// say it is in (a copy of those files for each kind of host), that only a
// group of the program's own gets a weight, and, in a session of a child's
// own, that the host's automatic group is raised and read back, or that a
// refusal is told.
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "platform/sim/sched_group.h"
#include "tests/support/codec_test_util.h"
#include "tests/support/host_file.h"

namespace {

// The test process's own pid, used both in the copied /proc paths and as the content of
// cgroup.procs, so that the copied files describe this very process.
const std::string kPid = std::to_string(getpid());

// The files of a host: path (below the copy's root) and content.
using HostFiles = std::vector<std::pair<std::string, std::string>>;

// Creates each file's parent folders first, then writes the text; a path listed twice ends with
// the later text, because each ofstream truncates.
void put(const std::string& root, const HostFiles& files) {
  for (const auto& [path, text] : files) {
    std::filesystem::create_directories(std::filesystem::path(root + path).parent_path());
    // The temporary stream is closed at the end of this statement, so the text is on disk before
    // the next file is written or sched_group_find reads it.
    std::ofstream(root + path) << text;
  }
}

std::string proc(const std::string& name) { return "/proc/" + kPid + "/" + name; }

// A mountinfo line of a cgroup file system.
std::string mount_line(const std::string& root, const std::string& point, const std::string& fstype,
                       const std::string& options) {
  // Fields in mountinfo order: mount id, parent id, device, the root within the file system, the
  // mount point, mount options, one optional field, the "-" separator, fstype, source and super
  // options; only root, point, fstype and options vary between cases.
  return "33 32 0:30 " + root + " " + point + " rw,relatime shared:9 - " + fstype + " " + fstype + " " + options +
         "\n";
}

// A proc mount plus two v1 hierarchies, one carrying cpu,cpuacct at the v1 path the cases use and
// one carrying memory, so that the right hierarchy has to be picked by its controller.
const std::string kV1Mounts = "22 1 0:21 / /proc rw - proc proc rw\n" +
                              mount_line("/", "/sys/fs/cgroup/cpu,cpuacct", "cgroup", "rw,cpu,cpuacct") +
                              mount_line("/", "/sys/fs/cgroup/memory", "cgroup", "rw,memory");
// A single unified hierarchy at /sys/fs/cgroup.
const std::string kV2Mounts = mount_line("/", "/sys/fs/cgroup", "cgroup2", "rw,nsdelegate");

// The autogroup switch and this process's autogroup file; every kSession case expects the name
// "/autogroup-7" and the weight file proc("autogroup") from here.
HostFiles session_files(const char* enabled) {
  return {{"/proc/sys/kernel/sched_autogroup_enabled", std::string(enabled) + "\n"},
          {proc("autogroup"), "/autogroup-7 nice 0\n"}};
}

// a is taken by value, so the caller's list stays as it was; b's entries come after a's and win in
// put when a path repeats.
HostFiles with(HostFiles a, const HostFiles& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

}  // namespace

TEST(SchedGroup, TheHostsFilesSayWhichGroupCountsAndWhetherItIsTheProgramsOwn) {
  const std::string v1 = "/sys/fs/cgroup/cpu,cpuacct", v2 = "/sys/fs/cgroup";
  // own is true only where the group's cgroup.procs lists this pid alone; kNone cases expect an
  // empty name and weight file.
  struct Case {
    const char* what;
    HostFiles files;
    SchedGroupKind kind;
    std::string name;
    // For a mount of a subtree, the mount's root is cut from the group's path: "/box/dvr" less
    // "/box" gives "/dvr", which is then placed under the mount point "/sys/fs/cgroup/cpu". The
    // file need not exist in the copy; the v2 parent case expects cpu.weight.nice although only
    // cpu.weight was written.
    std::string weight_file;  // below the copy's root
    bool own;
  } const cases[] = {
      {"v1, cpu at the root, sessions grouped",
       with(session_files("1"),
            {{proc("cgroup"), "5:memory:/x\n4:cpu,cpuacct:/\n0::/\n"}, {proc("mountinfo"), kV1Mounts}}),
       SchedGroupKind::kSession, "/autogroup-7", proc("autogroup"), false},
      {"v1, cpu at the root, sessions not grouped",
       with(session_files("0"), {{proc("cgroup"), "4:cpu,cpuacct:/\n"}, {proc("mountinfo"), kV1Mounts}}),
       SchedGroupKind::kNone, "", "", false},
      {"v1, a group of the program alone",
       with(session_files("1"), {{proc("cgroup"), "4:cpu,cpuacct:/dvr\n"},
                                 {proc("mountinfo"), kV1Mounts},
                                 {v1 + "/dvr/cgroup.procs", kPid + "\n"},
                                 {v1 + "/dvr/cpu.shares", "1024\n"}}),
       SchedGroupKind::kControl, "/dvr", v1 + "/dvr/cpu.shares", true},
      {"v1, a group shared with another process",
       with(session_files("1"), {{proc("cgroup"), "4:cpu,cpuacct:/user.slice\n"},
                                 {proc("mountinfo"), kV1Mounts},
                                 {v1 + "/user.slice/cgroup.procs", "1\n" + kPid + "\n"},
                                 {v1 + "/user.slice/cpu.shares", "1024\n"}}),
       SchedGroupKind::kControl, "/user.slice", v1 + "/user.slice/cpu.shares", false},
      {"v1 mounted from a subtree (a container)",
       {{proc("cgroup"), "4:cpu:/box/dvr\n"},
        {proc("mountinfo"), mount_line("/box", "/sys/fs/cgroup/cpu", "cgroup", "rw,cpu")},
        {"/sys/fs/cgroup/cpu/dvr/cgroup.procs", kPid + "\n"}},
       SchedGroupKind::kControl, "/box/dvr", "/sys/fs/cgroup/cpu/dvr/cpu.shares", true},
      {"v2, a group of the program alone with the cpu controller",
       with(session_files("1"), {{proc("cgroup"), "0::/dvr.scope\n"},
                                 {proc("mountinfo"), kV2Mounts},
                                 {v2 + "/dvr.scope/cgroup.procs", kPid + "\n"},
                                 {v2 + "/dvr.scope/cpu.weight", "100\n"},
                                 {v2 + "/dvr.scope/cpu.weight.nice", "0\n"}}),
       SchedGroupKind::kControl, "/dvr.scope", v2 + "/dvr.scope/cpu.weight.nice", true},
      {"v2, the cpu controller only on the parent: the parent counts, shared",
       with(session_files("1"), {{proc("cgroup"), "0::/user.slice/s.scope\n"},
                                 {proc("mountinfo"), kV2Mounts},
                                 {v2 + "/user.slice/s.scope/cgroup.procs", kPid + "\n"},
                                 {v2 + "/user.slice/cpu.weight", "100\n"}}),
       SchedGroupKind::kControl, "/user.slice", v2 + "/user.slice/cpu.weight.nice", false},
      {"v2 without the cpu controller: the session's group",
       with(session_files("1"), {{proc("cgroup"), "0::/user.slice/s.scope\n"},
                                 {proc("mountinfo"), kV2Mounts},
                                 {v2 + "/user.slice/s.scope/cgroup.procs", kPid + "\n"}}),
       SchedGroupKind::kSession, "/autogroup-7", proc("autogroup"), false},
      {"v1 and v2 both mounted: cpu is v1's, at the root",
       with(session_files("1"), {{proc("cgroup"), "4:cpu,cpuacct:/\n0::/dvr.scope\n"},
                                 {proc("mountinfo"), kV1Mounts + kV2Mounts},
                                 {v2 + "/dvr.scope/cgroup.procs", kPid + "\n"},
                                 {v2 + "/dvr.scope/cpu.weight", "100\n"}}),
       SchedGroupKind::kSession, "/autogroup-7", proc("autogroup"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh folder for each case, so no case sees another case's files.
    TempDir host;
    put(host.path(), c.files);
    const SchedGroup g = sched_group_find(host.path());
    EXPECT_EQ(c.kind, g.kind);
    EXPECT_EQ(c.name, g.name);
    // The table holds paths below the copy's root, so the root is put in front; an empty
    // expectation stays empty.
    EXPECT_EQ(c.weight_file.empty() ? "" : host.path() + c.weight_file, g.weight_file);
    // A session counts as the program's own only when it leads it (this test does not).
    EXPECT_EQ(c.own, g.own);
  }
}

TEST(SchedGroup, OnlyAGroupOfTheProgramsOwnGetsTheWeightAndItIsReadBack) {
  const std::string v1 = "/sys/fs/cgroup/cpu,cpuacct", v2 = "/sys/fs/cgroup";
  struct Case {
    const char* what;
    HostFiles files;
    // A path below the copy's root; the loop puts the root in front before reading it.
    std::string file;        // the weight file, below the copy's root
    std::string written;     // its content after the call
    int rc;
  } const cases[] = {
      {"v1 own: the weight itself",
       {{proc("cgroup"), "4:cpu,cpuacct:/dvr\n"}, {proc("mountinfo"), kV1Mounts},
        {v1 + "/dvr/cgroup.procs", kPid + "\n"}, {v1 + "/dvr/cpu.shares", "1024\n"}},
       v1 + "/dvr/cpu.shares", "88761", 0},
      {"v2 own: the nice value",
       {{proc("cgroup"), "0::/dvr.scope\n"}, {proc("mountinfo"), kV2Mounts},
        {v2 + "/dvr.scope/cgroup.procs", kPid + "\n"}, {v2 + "/dvr.scope/cpu.weight", "100\n"},
        {v2 + "/dvr.scope/cpu.weight.nice", "0\n"}},
       v2 + "/dvr.scope/cpu.weight.nice", "-20", 0},
      {"v1 shared: left as it is",
       {{proc("cgroup"), "4:cpu,cpuacct:/user.slice\n"}, {proc("mountinfo"), kV1Mounts},
        {v1 + "/user.slice/cgroup.procs", kPid + "\n1\n"}, {v1 + "/user.slice/cpu.shares", "1024\n"}},
       v1 + "/user.slice/cpu.shares", "1024\n", -1},
      {"a session this process does not lead: left as it is",
       with(session_files("1"), {{proc("cgroup"), "4:cpu,cpuacct:/\n"}, {proc("mountinfo"), kV1Mounts}}),
       proc("autogroup"), "/autogroup-7 nice 0\n", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir host;
    put(host.path(), c.files);
    const SchedGroup g = sched_group_find(host.path());
    std::string why;
    // On refusal, why holds the reason, and it is printed if the code does not match.
    EXPECT_EQ(c.rc, sched_group_set_nice(g, -20, &why)) << why;
    // The expected text after a success has no newline. After a refusal the text is the original
    // one with its newline, which shows the file was not rewritten.
    EXPECT_EQ(c.written, host_file_text(host.path() + c.file));
    long weight = 0;
    // The weight is readable in every case, whether or not the group could be changed.
    EXPECT_EQ(0, sched_group_weight(g, &weight));
    // Both v1 cpu.shares "1024" and autogroup "nice 0" read as 1024. After the v2 case writes -20
    // to cpu.weight.nice, the reading is 88761 although cpu.weight still holds 100.
    EXPECT_EQ(c.rc == 0 ? 88761 : 1024, weight);
    // Both kinds of refusal, a shared v1 group and a session this process does not lead, give a
    // reason that mentions "shared".
    if (c.rc != 0)
      EXPECT_NE(std::string::npos, why.find("shared")) << why;
  }
}

namespace {

// In a forked child that leads a session of its own (so the group is the
// child's alone and ends with it): raises the session's group to nice -20,
// without CAP_SYS_NICE when drop_nice. The child's exit code: 0 raised and
// read back, 1 refused as not permitted, 2 anything else, 3 the host
// does not group by session.
int raise_own_session(bool drop_nice) {
  // setsid and the capability change must affect only the child, never the test process.
  const pid_t pid = fork();
  if (pid == 0) {
    // A new session gets its own automatic group on hosts that group by session, so that group
    // holds only this child and ends with it.
    if (setsid() < 0)
      _exit(2);
    if (drop_nice) {
      // Version 3 of the interface takes two data structs for the 64-bit capability sets; pid 0
      // means the calling thread.
      __user_cap_header_struct head{_LINUX_CAPABILITY_VERSION_3, 0};
      __user_cap_data_struct data[2]{};
      if (syscall(SYS_capget, &head, data) != 0)
        _exit(2);
      // CAP_SYS_NICE is below 32, so it lives in data[0]; it is cleared from the permitted set as
      // well so that it cannot be raised again.
      data[0].effective &= ~(1u << CAP_SYS_NICE);
      data[0].permitted &= ~(1u << CAP_SYS_NICE);
      if (syscall(SYS_capset, &head, data) != 0)
        _exit(2);
    }
    // Called without a root; the result is checked below against the kernel's own
    // /proc/self/autogroup.
    const SchedGroup g = sched_group_find();
    if (g.kind != SchedGroupKind::kSession)
      _exit(3);
    if (!g.own)
      _exit(2);
    std::string why;
    // Exit code 1 only when the reason is exactly the strerror text of EPERM or EACCES; any other
    // failure counts as 2.
    if (sched_group_set_nice(g, -20, &why) != 0)
      _exit(why == std::strerror(EPERM) || why == std::strerror(EACCES) ? 1 : 2);
    long weight = 0;
    // Checked twice: once through the library's reading and once in the kernel's file, which must
    // show nice -20.
    const bool read_back = sched_group_weight(g, &weight) == 0 && weight == 88761 &&
                           host_file_text("/proc/self/autogroup").find(" nice -20") != std::string::npos;
    // _exit skips atexit handlers and stdio flushing, which the child shares with the test
    // process.
    _exit(read_back ? 0 : 2);
  }
  int st = -1;
  waitpid(pid, &st, 0);
  // A child killed by a signal gives -1, which fails both expectations.
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

}  // namespace

TEST(SchedGroup, InASessionOfItsOwnTheAutomaticGroupIsRaisedOrTheRefusalTold) {
  // Raising a group above nice 0 needs root privileges.
  if (geteuid() != 0)
    GTEST_SKIP() << "only root may raise a group's weight";
  // With CAP_SYS_NICE kept, the expected result is 0; exit code 3 means the host does not group by
  // session, and the test is skipped.
  const int raised = raise_own_session(false);
  if (raised == 3)
    GTEST_SKIP() << "this host does not group processes by session";
  EXPECT_EQ(0, raised);
  // The same raise without CAP_SYS_NICE must be refused as not permitted, which is exit code 1.
  EXPECT_EQ(1, raise_own_session(true));
}
