// The file seam: calls land inside the board root, and every way of writing
// meets the medium's write policy.
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/fileio.h"
#include "platform/sim/fileio_sim.h"
#include "tests/support/host_file.h"
#include "tests/support/test_board.h"

namespace {

// Refuses writes to files below one logical folder with a chosen error, and
// counts what it was asked.
struct RefusingPolicy : FileWritePolicy {
  std::string prefix;
  int error = ENOSPC;
  int asked = 0;
  int last_flags = 0;
  int check_write(const std::string& host_path, int, int flags, off_t, size_t) override {
    ++asked;
    last_flags = flags;
    return host_path.rfind(prefix, 0) == 0 ? error : 0;
  }
};

struct PolicyGuard {
  explicit PolicyGuard(FileWritePolicy* p) { pf_set_write_policy(p); }
  ~PolicyGuard() { pf_set_write_policy(nullptr); }
};

}  // namespace

TEST(FileIo, CallsLandInsideTheRoot) {
  TestBoard b;
  ASSERT_TRUE(b.ok());
  int fd = pf_open("/media/mmc/a.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(5, pf_write(fd, "hello", 5));
  ASSERT_EQ(0, pf_fsync(fd));
  ASSERT_EQ(0, pf_ftruncate(fd, 4));
  ASSERT_EQ(0, pf_close(fd));
  EXPECT_TRUE(host_exists(b.host("/media/mmc/a.txt")));

  struct stat st{};
  ASSERT_EQ(0, pf_stat("/media/mmc/../mmc/a.txt", &st));
  EXPECT_EQ(4, st.st_size);
  ASSERT_EQ(0, pf_mkdir("/media/mmc/DCIM", 0755));
  ASSERT_EQ(0, pf_rename("/media/mmc/a.txt", "/media/mmc/DCIM/b.txt"));
  EXPECT_FALSE(host_exists(b.host("/media/mmc/a.txt")));
  EXPECT_TRUE(host_exists(b.host("/media/mmc/DCIM/b.txt")));
  EXPECT_EQ(0, pf_access("/media/mmc/DCIM/b.txt", R_OK));

  DIR* d = pf_opendir("/media/mmc/DCIM");
  ASSERT_NE(nullptr, d);
  std::set<std::string> names;
  while (dirent* e = readdir(d))
    names.insert(e->d_name);
  closedir(d);
  EXPECT_EQ((std::set<std::string>{".", "..", "b.txt"}), names);

  struct statfs sf{};
  EXPECT_EQ(0, pf_statfs("/media/mmc", &sf));

  // A link is stored with its logical target and resolved inside the root;
  // lstat, unlink and rename act on the link itself.
  ASSERT_EQ(0, pf_symlink("/media/mmc/DCIM/b.txt", "/usr/html/link"));
  ASSERT_EQ(0, pf_lstat("/usr/html/link", &st));
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  ASSERT_EQ(0, pf_stat("/usr/html/link", &st));
  EXPECT_TRUE(S_ISREG(st.st_mode));
  ASSERT_EQ(0, pf_unlink("/usr/html/link"));
  EXPECT_TRUE(host_exists(b.host("/media/mmc/DCIM/b.txt")));

  ASSERT_EQ(0, pf_truncate("/media/mmc/DCIM/b.txt", 0));
  ASSERT_EQ(0, pf_unlink("/media/mmc/DCIM/b.txt"));
  ASSERT_EQ(0, pf_rmdir("/media/mmc/DCIM"));
  EXPECT_FALSE(host_exists(b.host("/media/mmc/DCIM")));

  // A path that climbs out lands in the root's own /etc, not the host's.
  ASSERT_EQ(0, pf_mkdir("/etc", 0755));
  ASSERT_EQ(0, pf_write_file("/media/mmc/../../../../etc/dvr-test-file", "x"));
  EXPECT_TRUE(host_exists(b.host("/etc/dvr-test-file")));
  EXPECT_FALSE(host_exists("/etc/dvr-test-file"));
}

// Plants a host link at the mapped path between the mapping and the open, as
// a racing thread or process could, pointing out of the board root.
struct LinkPlantingPolicy : FileWritePolicy {
  std::string outside;
  int check_write(const std::string&, int, int, off_t, size_t) override { return 0; }
  int check_open(const std::string& host_path, int) override {
    ::unlink(host_path.c_str());
    return ::symlink(outside.c_str(), host_path.c_str()) == 0 ? 0 : EIO;
  }
};

TEST(FileIo, LinkMadeAfterTheMappingIsNotFollowed) {
  TestBoard b;
  ASSERT_TRUE(b.ok());
  const std::string outside = b.root() + ".outside";
  ASSERT_EQ(0, ::close(::open(outside.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644)));
  LinkPlantingPolicy policy;
  policy.outside = outside;
  {
    PolicyGuard guard(&policy);
    errno = 0;
    EXPECT_EQ(-1, pf_open("/media/mmc/raced.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644));
    EXPECT_EQ(ELOOP, errno);
  }
  struct stat st{};
  ASSERT_EQ(0, ::stat(outside.c_str(), &st));
  EXPECT_EQ(0, st.st_size);
  ::unlink(outside.c_str());
}

TEST(FileIo, ReadAndWriteWholeFiles) {
  TestBoard b;
  ASSERT_TRUE(b.ok());
  std::string text;
  EXPECT_EQ(-1, pf_read_file("/usr/html/missing", text));
  EXPECT_EQ("", text);
  ASSERT_EQ(0, pf_write_file("/usr/html/a", std::string("one\0two", 7)));
  ASSERT_EQ(0, pf_read_file("/usr/html/a", text));
  EXPECT_EQ(std::string("one\0two", 7), text);
  EXPECT_FALSE(host_exists(b.host("/usr/html/a.tmp")));
  ASSERT_EQ(0, pf_write_file("/usr/html/a", "new"));
  ASSERT_EQ(0, pf_read_file("/usr/html/a", text));
  EXPECT_EQ("new", text);
  // Longer than the limit: an error, not a cut text.
  ASSERT_EQ(0, pf_write_file("/usr/html/big", std::string(100, 'x')));
  EXPECT_EQ(-1, pf_read_file("/usr/html/big", text, 99));
  EXPECT_EQ(EFBIG, errno);
  EXPECT_EQ("", text);
  ASSERT_EQ(0, pf_read_file("/usr/html/big", text, 100));
  EXPECT_EQ(100u, text.size());

  FILE* f = pf_fopen("/usr/html/a", "r");
  ASSERT_NE(nullptr, f);
  char buf[8] = {};
  ASSERT_NE(nullptr, fgets(buf, sizeof buf, f));
  EXPECT_STREQ("new", buf);
  EXPECT_EQ(0, pf_fclose(f));
  EXPECT_EQ(nullptr, pf_fopen("/usr/html/missing", "r"));
  EXPECT_EQ(nullptr, pf_fopen("/usr/html/a", "q"));
}

TEST(FileIo, StreamsForWritingUseARealDescriptor) {
  TestBoard b;
  ASSERT_TRUE(b.ok());
  FILE* f = pf_fopen("/media/mmc/s.bin", "w+");
  ASSERT_NE(nullptr, f);
  int fd = pf_fileno(f);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(3u, pf_fwrite("abc", 1, 3, f));
  EXPECT_EQ(4, fprintf(f, "defg"));
  ASSERT_EQ(0, fflush(f));
  EXPECT_EQ(0, pf_fsync(fd));
  struct stat st{};
  ASSERT_EQ(0, fstat(fd, &st));
  EXPECT_EQ(7, st.st_size);
  ASSERT_EQ(0, pf_ftruncate(fd, 2));
  ASSERT_EQ(0, fseek(f, 0, SEEK_SET));
  char buf[8] = {};
  EXPECT_EQ(2u, fread(buf, 1, sizeof buf, f));
  EXPECT_STREQ("ab", buf);
  ASSERT_EQ(0, pf_fclose(f));

  f = pf_fopen("/media/mmc/s.bin", "a");
  ASSERT_NE(nullptr, f);
  EXPECT_EQ(1u, pf_fwrite("z", 1, 1, f));
  ASSERT_EQ(0, pf_fclose(f));
  std::string text;
  ASSERT_EQ(0, pf_read_file("/media/mmc/s.bin", text));
  EXPECT_EQ("abz", text);

  f = pf_fopen("/media/mmc/s.bin", "wx");
  EXPECT_EQ(nullptr, f);
  EXPECT_EQ(EEXIST, errno);
}

TEST(FileIo, WritePolicyRefusalsReachEveryWriter) {
  TestBoard b;
  ASSERT_TRUE(b.ok());
  for (int error : {ENOSPC, EIO, EROFS}) {
    SCOPED_TRACE(error);
    RefusingPolicy pol;
    pol.prefix = b.host("/media/mmc/");
    pol.error = error;
    PolicyGuard guard(&pol);

    int fd = pf_open("/media/mmc/w.bin", O_RDWR | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    errno = 0;
    EXPECT_EQ(-1, pf_write(fd, "abc", 3));
    EXPECT_EQ(error, errno);
    errno = 0;
    EXPECT_EQ(-1, pf_pwrite(fd, "abc", 3, 100));
    EXPECT_EQ(error, errno);
    pf_close(fd);

    FILE* f = pf_fopen("/media/mmc/w.bin", "w");
    ASSERT_NE(nullptr, f);
    errno = 0;
    EXPECT_EQ(0u, pf_fwrite("abc", 1, 3, f));
    EXPECT_EQ(error, errno);
    // Text written with the stdio calls is refused when the stream flushes it.
    fputs("xyz", f);
    errno = 0;
    EXPECT_EQ(EOF, fflush(f));
    EXPECT_EQ(error, errno);
    EXPECT_TRUE(ferror(f));
    pf_fclose(f);
    struct stat st{};
    ASSERT_EQ(0, ::stat(b.host("/media/mmc/w.bin").c_str(), &st));
    EXPECT_EQ(0, st.st_size);

    // Elsewhere on the board the same policy lets writes through.
    fd = pf_open("/usr/html/ok", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(3, pf_write(fd, "abc", 3));
    pf_close(fd);
    EXPECT_GT(pol.asked, 0);
  }
}

TEST(FileIo, DirectFlagIsRememberedForThePolicy) {
  TestBoard b;
  ASSERT_TRUE(b.ok());
  RefusingPolicy pol;
  pol.prefix = "/nowhere";
  PolicyGuard guard(&pol);
  int fd = pf_open("/media/mmc/d.bin", O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(0, pf_set_direct(fd, true));
  alignas(4096) static char block[4096];
  pf_pwrite(fd, block, sizeof block, 0);
  EXPECT_TRUE(pol.last_flags & O_DIRECT);
  ASSERT_EQ(0, pf_set_direct(fd, false));
  pf_pwrite(fd, block, sizeof block, 0);
  EXPECT_FALSE(pol.last_flags & O_DIRECT);
  pf_close(fd);
  // Asked for at open time, O_DIRECT is kept too, even where the host lacks it.
  fd = pf_open("/media/mmc/d.bin", O_WRONLY | O_DIRECT, 0644);
  ASSERT_GE(fd, 0);
  pf_pwrite(fd, block, sizeof block, 0);
  EXPECT_TRUE(pol.last_flags & O_DIRECT);
  pf_close(fd);
}
