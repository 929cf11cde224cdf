/*
 * Implements the update-drive fixture. SetUp checks the board and that mtools and fsck.fat exist,
 * make_image writes the program's empty image to the board's /mnt/image, and attach and mount
 * expose its partition through a loop device at byte 4096. Host-side helpers stage inputs in a
 * scratch folder, copy them onto the partition with mcopy, read files back, and run fsck.fat on a
 * copy of the partition. Free helpers write through the platform file seam, build byte patterns
 * and make UTC times.
 */
#include "tests/usb/usb_fixture.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "platform/fileio.h"
#include "platform/shell.h"
#include "record/update_drive.h"
#include "tests/support/host_file.h"

void UpdateDriveTest::SetUp() {
  ASSERT_TRUE(board_.ok());
  ASSERT_TRUE(tool_available("mcopy") && tool_available("fsck.fat")) << "mtools and dosfstools (scripts/setup.sh)";
  scratch_ = board_.root() + "/test-inputs";
  std::filesystem::create_directories(scratch_);
  setenv("TZ", "UTC", 1);  // mtools reads and writes FAT times in the local zone
  tzset();
}

// Unmounts whatever a test left mounted; the status is ignored because many tests never mount.
void UpdateDriveTest::TearDown() { shell_run("umount /mnt/loop", nullptr); }

void UpdateDriveTest::make_image() {
  std::vector<uint8_t> bytes(kUpdateImageSize);
  update_image_build(bytes);
  std::filesystem::create_directories(board_.host("/mnt"));
  write_image_bytes(bytes);
}

void UpdateDriveTest::attach() {
  std::string out;
  ASSERT_EQ(shell_run("mkdir -p /mnt/loop", &out), 0) << out;
  // The offset matches drive()'s "@@4096", so the kernel's mount and mtools see the same
  // partition.
  ASSERT_EQ(shell_run("losetup -o 4096 /dev/loop0 /mnt/image", &out), 0) << out;
}

int UpdateDriveTest::mount(bool ro, std::string* out) {
  return shell_run(ro ? "mount -t vfat -o ro /dev/loop0 /mnt/loop" : "mount -t vfat /dev/loop0 /mnt/loop", out);
}

int UpdateDriveTest::umount(std::string* out) { return shell_run("umount /mnt/loop", out); }

ToolResult UpdateDriveTest::mtool(const std::string& cmd, std::vector<std::string> args) {
  std::vector<std::string> argv = {cmd, "-i", drive()};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_tool(argv);
}

std::string UpdateDriveTest::host_input(const std::string& name, const std::string& bytes, time_t mtime) {
  const std::string path = scratch_ + "/" + name;
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  // With 0 the file keeps the time it was written; otherwise drop's "mcopy -m" carries this time
  // into the FAT entry.
  if (mtime != 0) {
    struct timespec t[2] = {{mtime, 0}, {mtime, 0}};
    utimensat(AT_FDCWD, path.c_str(), t, 0);
  }
  return path;
}

void UpdateDriveTest::drop(const std::string& name, const std::string& bytes, time_t mtime) {
  // Every drop rewrites the same in.bin; "-o" overwrites a file of that name already on the drive.
  const ToolResult r = mtool("mcopy", {"-o", "-m", host_input("in.bin", bytes, mtime), "::" + name});
  ASSERT_EQ(r.status, 0) << r.err;
}

std::string UpdateDriveTest::read_back(const std::string& name) {
  const std::string out = scratch_ + "/out.bin";
  // Removed first, so a failed copy cannot hand back an earlier file's bytes.
  std::filesystem::remove(out);
  const ToolResult r = mtool("mcopy", {"-n", "::" + name, out});
  EXPECT_EQ(r.status, 0) << name << ": " << r.err;
  return host_file_text(out);
}

ToolResult UpdateDriveTest::fsck() {
  const std::vector<uint8_t> bytes = image_bytes();
  const std::string part = scratch_ + "/partition.img";
  // fsck.fat gets only the bytes from kUpdatePartitionOffset on, the filesystem itself.
  std::ofstream(part, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(bytes.data()) + kUpdatePartitionOffset,
             std::streamsize(bytes.size() - kUpdatePartitionOffset));
  return run_tool({"fsck.fat", "-n", part});
}

std::vector<uint8_t> UpdateDriveTest::image_bytes() const { return host_file_bytes(image()); }

void UpdateDriveTest::write_image_bytes(const std::vector<uint8_t>& bytes) const {
  std::ofstream(image(), std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

int seam_write(const std::string& path, const std::string& bytes) {
  const int fd = pf_open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0)
    return errno;
  size_t done = 0;
  // Loops because a write may take fewer bytes than asked.
  while (done < bytes.size()) {
    const ssize_t n = pf_write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      // errno is saved before pf_close, which could change it.
      const int e = errno;
      pf_close(fd);
      return e;
    }
    done += size_t(n);
  }
  pf_close(fd);
  return 0;
}

std::string pattern(size_t n, int seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i)
    s[i] = char((i * 7 + size_t(seed) * 13) % 251);
  return s;
}

time_t utc(int y, int mon, int d, int h, int mi, int s) {
  struct tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mon - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  // timegm ignores TZ, so utc(1970, 1, 1, 0, 1, 0) is 60.
  return timegm(&tm);
}
