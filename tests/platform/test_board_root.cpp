// The mapping of logical paths into the board root: whatever the path and the
// links on the board, the result lies inside the root.
#include <cerrno>
#include <climits>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/sim/board_root.h"
#include "tests/support/test_board.h"

namespace {

// The "/" is added so that a sibling such as root + "x" does not count as inside; the root itself
// does.
bool inside(const std::string& root, const std::string& host) {
  return host == root || host.rfind(root + "/", 0) == 0;
}

// The target is stored as given, so an absolute target points into the real host unless
// board_map_path maps it; an ASSERT failure here returns only from this helper.
void link_at(const TestBoard& b, const char* logical, const char* target) {
  ASSERT_EQ(0, ::symlink(target, b.host(logical).c_str())) << logical;
}

}  // namespace

TEST(BoardRoot, MapsPathsInsideTheRoot) {
  TestBoard b;
  ASSERT_TRUE(b.ok());
  ASSERT_EQ(0, ::mkdir(b.host("/etc").c_str(), 0755));
  link_at(b, "/abs_out", "/etc");                   // absolute: taken from the root
  link_at(b, "/rel_out", "../../../../../../etc");  // relative, climbing above the root
  link_at(b, "/media/mmc/up", "../../../../..");
  link_at(b, "/dangling", "/tmp/none");
  link_at(b, "/dot", ".");
  link_at(b, "/tmp/chain", "/abs_out/passwd");
  // Worked case: "/media/mmc/../../../etc/passwd" climbs /media/mmc to /media, then to /, and
  // stays at / on the third "..", giving r + "/etc/passwd".
  const std::string& r = b.root();
  struct Case {
    const char* logical;
    std::string want;
  } cases[] = {
      {"/media/mmc/../../../etc/passwd", r + "/etc/passwd"},
      {"..", r},
      {"/..", r},
      {"/../../..", r},
      {"//x", r + "/x"},
      {"/", r},
      {"", r},
      {"media/x", r + "/media/x"},
      {"/./media/./mmc/", r + "/media/mmc"},
      {"/abs_out/passwd", r + "/etc/passwd"},
      {"/rel_out/passwd", r + "/etc/passwd"},
      {"/media/mmc/up/etc/shadow", r + "/etc/shadow"},
      {"/dangling", r + "/tmp/none"},
      {"/dot/dot/dot/media", r + "/media"},
      {"/tmp/chain", r + "/etc/passwd"},
      {"/media/mmc/new_file", r + "/media/mmc/new_file"},
  };
  // The last component need not exist ("/dangling", "/media/mmc/new_file"). Links are followed in
  // chains, so "/tmp/chain" goes to "/abs_out/passwd" and then to "/etc/passwd". Each "/dot"
  // resolves back to the root.
  for (const auto& c : cases) {
    std::string host;
    // Without the third argument the last link is followed, as "/dangling" and "/tmp/chain" show.
    ASSERT_EQ(0, board_map_path(c.logical, host)) << c.logical;
    EXPECT_EQ(c.want, host) << c.logical;
    EXPECT_TRUE(inside(r, host)) << c.logical;
  }
}

TEST(BoardRoot, MissingOrFileComponentsEndThePathLikeTheKernel) {
  TestBoard b;
  ASSERT_TRUE(b.ok());
  link_at(b, "/dangling", "/no/such/place");
  // ".." does not undo a missing or non-folder component: "/media/mmc/missing/../../mmc" still
  // fails with ENOENT instead of being shortened as text.
  struct {
    const char* logical;
    int err;
  } cases[] = {
      {"/dangling", ENOENT},
      {"/dangling/x", ENOENT},
      {"/dangling/../x", ENOENT},
      {"/media/mmc/missing/../../mmc", ENOENT},
      {"/sim/board.conf/x", ENOTDIR},
      {"/sim/board.conf/..", ENOTDIR},
      {"/dev/mtd0/.", ENOTDIR},
  };
  for (const auto& c : cases) {
    std::string host;
    // Cleared so that an errno left over from an earlier case cannot pass the check.
    errno = 0;
    EXPECT_EQ(-1, board_map_path(c.logical, host)) << c.logical;
    EXPECT_EQ(c.err, errno) << c.logical;
  }
}

TEST(BoardRoot, LastComponentFollowedOnlyWhenAsked) {
  TestBoard b;
  ASSERT_TRUE(b.ok());
  ASSERT_EQ(0, ::mkdir(b.host("/etc").c_str(), 0755));
  link_at(b, "/tmp/l", "/etc/passwd");
  std::string host;
  ASSERT_EQ(0, board_map_path("/tmp/l", host, false));
  EXPECT_EQ(b.root() + "/tmp/l", host);
  ASSERT_EQ(0, board_map_path("/tmp/l", host, true));
  EXPECT_EQ(b.root() + "/etc/passwd", host);
}

TEST(BoardRoot, RefusesLoopsLongPathsAndNoRoot) {
  TestBoard b;
  ASSERT_TRUE(b.ok());
  link_at(b, "/loop1", "/loop2");
  // "loop2" is relative and resolves in the root folder, so loop1 and loop2 point at each other.
  link_at(b, "/loop2", "loop1");
  link_at(b, "/self", "self");
  std::string host;
  errno = 0;
  EXPECT_EQ(-1, board_map_path("/loop1", host));
  EXPECT_EQ(ELOOP, errno);
  EXPECT_EQ(-1, board_map_path("/self/x", host));
  EXPECT_EQ(ELOOP, errno);
  // 40 links in a row are allowed, the 41st is not.
  for (int i = 0; i < 41; ++i)
    link_at(b, ("/c" + std::to_string(i)).c_str(), ("/c" + std::to_string(i + 1)).c_str());
  // /c1 passes through 40 links (c1 to c41) and ends at /c41, which does not exist; /c0 would need
  // 41.
  EXPECT_EQ(0, board_map_path("/c1", host));
  EXPECT_EQ(b.root() + "/c41", host);
  EXPECT_EQ(-1, board_map_path("/c0", host));
  EXPECT_EQ(ELOOP, errno);

  std::string longp;
  // Each piece adds 9 characters, so the path ends just over PATH_MAX + 10.
  while (longp.size() < PATH_MAX + 10)
    longp += "/abcdefgh";
  EXPECT_EQ(-1, board_map_path(longp, host));
  EXPECT_EQ(ENAMETOOLONG, errno);
  // A single component one character over NAME_MAX.
  EXPECT_EQ(-1, board_map_path("/" + std::string(NAME_MAX + 1, 'a'), host));
  EXPECT_EQ(ENAMETOOLONG, errno);
  // Many ".." after a long run stay at the root and are fine.
  std::string ups;
  // 300 pieces of "/.." make 900 characters, well under PATH_MAX, and they all stop at the root.
  for (int i = 0; i < 300; ++i)
    ups += "/..";
  EXPECT_EQ(0, board_map_path(ups + "/x", host));
  EXPECT_EQ(b.root() + "/x", host);
  // A length of 4 keeps the embedded NUL; the path is refused instead of being cut at "/a".
  EXPECT_EQ(-1, board_map_path(std::string_view("/a\0b", 4), host));
  EXPECT_EQ(EINVAL, errno);

  // With no root set, mapping fails with ENOENT and board_path gives an empty string.
  board_root_set(nullptr);
  EXPECT_EQ(-1, board_map_path("/x", host));
  EXPECT_EQ(ENOENT, errno);
  EXPECT_EQ("", board_path("/x"));
}

TEST(BoardRoot, LogicalAndSimPaths) {
  TestBoard b;
  ASSERT_TRUE(b.ok());
  EXPECT_EQ("/media/mmc/a", board_logical_path(b.root() + "/media/mmc/a"));
  EXPECT_EQ("/", board_logical_path(b.root()));
  // root + "x/a" only starts with the root's text and is a sibling folder, so it has no logical
  // path.
  EXPECT_EQ("", board_logical_path(b.root() + "x/a"));
  EXPECT_EQ("", board_logical_path("/etc/passwd"));
  EXPECT_EQ(b.root() + "/sim/shell.log", board_sim_path("shell.log"));
  EXPECT_EQ(b.root() + "/usr/html", board_path("/usr/html"));
}

TEST(BoardRoot, FromArgsTakesRootOptionOrEnvironment) {
  TestBoard b;
  ASSERT_TRUE(b.ok());
  std::string dir = b.root();
  {
    char a0[] = "d7206", a1[] = "--root", a3[] = "-x";
    std::string d = dir;
    // After the call, "--root" and its value are removed from argv: argc drops to 2, "-x" moves up
    // and the list stays null-terminated.
    char* argv[] = {a0, a1, d.data(), a3, nullptr};
    int argc = 4;
    // The root is cleared first, so the value checked afterwards can only come from the arguments.
    board_root_set(nullptr);
    ASSERT_EQ(0, board_root_from_args(argc, argv));
    EXPECT_EQ(dir, board_root());
    ASSERT_EQ(2, argc);
    EXPECT_STREQ("-x", argv[1]);
    EXPECT_EQ(nullptr, argv[2]);
  }
  {
    char a0[] = "d7206";
    char* argv[] = {a0, nullptr};
    int argc = 1;
    board_root_set(nullptr);
    ::setenv("DVR_ROOT", dir.c_str(), 1);
    // With no --root option, DVR_ROOT supplies the root.
    EXPECT_EQ(0, board_root_from_args(argc, argv));
    EXPECT_EQ(dir, board_root());
    ::setenv("DVR_ROOT", (dir + "/no-such-dir").c_str(), 1);
    // A DVR_ROOT that names no folder is refused, and so is having neither the option nor the
    // variable.
    EXPECT_EQ(-1, board_root_from_args(argc, argv));
    ::unsetenv("DVR_ROOT");
    EXPECT_EQ(-1, board_root_from_args(argc, argv));
  }
  // Neither the host's "/" nor a plain file is taken as a root.
  EXPECT_EQ(-1, board_root_set("/"));
  EXPECT_EQ(-1, board_root_set((dir + "/sim/board.conf").c_str()));
}
