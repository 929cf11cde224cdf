// The simulated board: settings file, device seam, GPIO device, board layout.
#include <atomic>
#include <filesystem>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "platform/sim/board_root.h"
#include "platform/sim/board_settings.h"
#include "platform/dev.h"
#include "platform/sim/dev_sim.h"
#include "platform/sim/board.h"
#include "platform/sim/gpio_device.h"
#include "tests/support/host_file.h"
#include "tests/support/test_board.h"

namespace {

// A device whose readiness a test sets; counts its opens.
class FlagDevice : public SimDevice {
public:
  // Read by poll_events on every poll, so a test turns readiness on and off by setting it.
  std::atomic<bool> ready{false};
  std::atomic<int> opens{0};
  // The memory that mmap hands out; its size caps the length of a mapping.
  char mem[64] = {};
  int on_open(DevFile&) override {
    ++opens;
    return 0;
  }
  short poll_events(DevFile&) override { return ready ? POLLIN : 0; }
  // Only offset 0 and up to 64 bytes; anything else returns null with EINVAL, which dev_mmap
  // reports as MAP_FAILED.
  void* mmap(DevFile&, size_t len, int, off_t off) override {
    if (off != 0 || len > sizeof mem) {
      errno = EINVAL;
      return nullptr;
    }
    return mem;
  }
  // These numbers come back through dev_stat in st_rdev.
  void dev_numbers(unsigned& ma, unsigned& mi) override {
    ma = 90;
    mi = 3;
  }
};

}  // namespace

TEST(BoardSettings, RoundTrip) {
  TestBoard b;
  ASSERT_TRUE(b.ok());
  // A fresh test board starts with chip adv7842, arena_mb 256 and card_size 32G; 32G is 32 << 30,
  // which is 34359738368 bytes.
  EXPECT_EQ("adv7842", board_setting("chip", "x"));
  EXPECT_EQ(256, board_setting_int("arena_mb", 0));
  EXPECT_EQ(32ll << 30, board_setting_size("card_size", 0));
  EXPECT_EQ("dflt", board_setting("missing", "dflt"));
  EXPECT_EQ(7, board_setting_int("missing", 7));

  ASSERT_EQ(0, board_setting_set("button_front", "1"));
  ASSERT_EQ(0, board_setting_set("new_key", "a value with spaces"));
  EXPECT_EQ(1, board_setting_int("button_front", 0));
  EXPECT_EQ("a value with spaces", board_setting("new_key", ""));
  EXPECT_EQ("adv7842", board_setting("chip", "x"));  // others kept
  // A newline in a key or value, or "=" in a key, would break the one-line "key = value" format,
  // so each is refused.
  EXPECT_EQ(-1, board_setting_set("bad\nkey", "1"));
  EXPECT_EQ(-1, board_setting_set("key", "two\nlines"));
  EXPECT_EQ(-1, board_setting_set("a=b", "1"));

  // Another writer's change is seen at the next call; malformed numbers give the default.
  {
    std::ofstream out(b.host("/sim/board.conf"), std::ios::app);
    // Spaces around key and value are trimmed, so "spaced" reads 42. A "#" line and a line without
    // "=" give no key, and "12x" is not a whole number, so the default 5 is used.
    out << "  spaced   =   42  \n# comment = 1\nbroken line\nnum = 12x\n";
  }
  EXPECT_EQ(42, board_setting_int("spaced", 0));
  EXPECT_EQ("", board_setting("# comment", ""));
  EXPECT_EQ(5, board_setting_int("num", 5));
  // A key given twice: its last line wins (as in a config.txt), and setting it leaves one line.
  {
    std::ofstream out(b.host("/sim/board.conf"), std::ios::app);
    out << "twice = first\ntwice = last\n";
  }
  EXPECT_EQ("last", board_setting("twice", ""));
  ASSERT_EQ(0, board_setting_set("twice", "set"));
  EXPECT_EQ("set", board_setting("twice", ""));
  // Counts the "twice =" lines left in the file after the set; there must be exactly one.
  EXPECT_EQ(1u, [&] {
    const std::string text = host_file_text(b.host("/sim/board.conf"));
    size_t n = 0;
    for (size_t at = text.find("twice ="); at != std::string::npos; at = text.find("twice =", at + 1))
      n++;
    return n;
  }());
  std::string conf = host_file_text(b.host("/sim/board.conf"));
  ASSERT_EQ(0, board_setting_set("spaced", "43"));
  EXPECT_EQ(43, board_setting_int("spaced", 0));
  // Setting another key keeps comment lines where they were.
  EXPECT_NE(std::string::npos, host_file_text(b.host("/sim/board.conf")).find("# comment = 1"));

  struct {
    const char* text;
    int rc;
    int64_t bytes;
  } sizes[] = {{"32G", 0, 32ll << 30}, {"512M", 0, 512ll << 20}, {"4096", 0, 4096}, {"none", 0, 0},
               {"1T", 0, 1ll << 40},   {"", -1, 0},              {"-1G", -1, 0},   {"12Q", -1, 0},
               {"1GB", -1, 0},         {"99999999999999999999", -1, 0}};
  // Sizes take a binary suffix: 512M is 512 << 20, which is 536870912, and "none" is 0. An empty
  // text, a negative number, an unknown or two-letter suffix and a value beyond int64 are refused.
  for (const auto& c : sizes) {
    int64_t n = 0;
    EXPECT_EQ(c.rc, board_parse_size(c.text, n)) << c.text;
    if (c.rc == 0)
      EXPECT_EQ(c.bytes, n) << c.text;
  }
}

TEST(BoardInit, CreatesTheLayout) {
  SimBoardOptions opt;
  // The serial number shows up in the flash as the little-endian word at 0x1FFFC.
  opt.serial = 123456;
  TestBoard b(opt);
  ASSERT_TRUE(b.ok());
  std::string flash = host_file_text(b.host("/dev/mtd0"));
  // The flash image is 16 MiB; the words at 0, 0x20000 and the last one hold all ones.
  ASSERT_EQ(16u << 20, flash.size());
  EXPECT_EQ(0x00010203u, le32_at(flash, 256));
  EXPECT_EQ(7206u, le32_at(flash, 0x1FFF0));
  EXPECT_EQ(0u, le32_at(flash, 0x1FFF4));
  EXPECT_EQ(0xFFFFFFFFu, le32_at(flash, 0x1FFF8));
  EXPECT_EQ(123456u, le32_at(flash, 0x1FFFC));
  EXPECT_EQ(0xFFFFFFFFu, le32_at(flash, 0));
  EXPECT_EQ(0xFFFFFFFFu, le32_at(flash, 0x20000));
  EXPECT_EQ(0xFFFFFFFFu, le32_at(flash, (16u << 20) - 4));
  // The first and seventh subdevice names follow the chip options.
  EXPECT_EQ("adv7842 1-0020\n", host_file_text(b.host("/sys/class/video4linux/v4l-subdev0/name")));
  EXPECT_EQ("ch7038b 1-0078\n", host_file_text(b.host("/sys/class/video4linux/v4l-subdev6/name")));
  struct stat st{};
  for (const char* d : {"/media/mmc", "/sim/card", "/usr/html", "/mnt"}) {
    ASSERT_EQ(0, ::stat(b.host(d).c_str(), &st)) << d;
    EXPECT_TRUE(S_ISDIR(st.st_mode)) << d;
  }
  // Init writes these settings; a test board keeps card_present at 1 and priorities off.
  EXPECT_EQ("1", board_setting("card_present", ""));
  EXPECT_EQ("0", board_setting("rt_priorities", ""));
  EXPECT_EQ("0", board_setting("raised_priority", "")) << "a test board keeps normal priority";
  EXPECT_EQ("pattern", board_setting("source", ""));
}

TEST(BoardInit, OptionsAndRefusals) {
  SimBoardOptions opt;
  opt.chip = "tp2825";
  // "none" makes the board card-free: card_present is 0 and no /sim/card folder is made.
  opt.card_size = "none";
  TestBoard b(opt);
  ASSERT_TRUE(b.ok());
  EXPECT_EQ("tp2825 1-0044\n", host_file_text(b.host("/sys/class/video4linux/v4l-subdev0/name")));
  EXPECT_EQ("0", board_setting("card_present", ""));
  struct stat st{};
  EXPECT_NE(0, ::stat(b.host("/sim/card").c_str(), &st));

  // A non-empty folder is never overwritten; bad options are refused before anything is made.
  EXPECT_EQ(-1, sim_board_init(b.root(), SimBoardOptions{}));
  SimBoardOptions bad;
  bad.chip = "bt656";
  // An unknown chip, a newline in the format and an unparsable card size are each refused, and
  // /tmp/new is never created.
  EXPECT_EQ(-1, sim_board_init(b.root() + "/tmp/new", bad));
  bad = {};
  bad.format = "1080p\nchip = x";
  EXPECT_EQ(-1, sim_board_init(b.root() + "/tmp/new", bad));
  bad = {};
  bad.card_size = "lots";
  EXPECT_EQ(-1, sim_board_init(b.root() + "/tmp/new", bad));
  EXPECT_NE(0, ::stat(b.host("/tmp/new").c_str(), &st));
}

TEST(Dev, UnknownPathsAreRefusedWithoutTouchingTheHost) {
  TestBoard b;
  ASSERT_TRUE(b.ok());
  // The next free descriptor before and after shows that nothing was opened.
  int probe = ::eventfd(0, 0);
  ASSERT_GE(probe, 0);
  ::close(probe);
  for (const char* p : {"/dev/mem", "/dev/sda", "/dev/watchdog0", "/dev/mtd1", "/dev/null", "/dev/../dev/mem",
                        "/etc/passwd", "", "dev/user_gpio", "/dev/user_gpio/"}) {
    errno = 0;
    EXPECT_EQ(-1, dev_open(p, O_RDWR)) << p;
    EXPECT_EQ(ENOENT, errno) << p;
    struct stat st{};
    EXPECT_EQ(-1, dev_stat(p, &st)) << p;
  }
  int again = ::eventfd(0, 0);
  EXPECT_EQ(probe, again);
  ::close(again);
}

TEST(Dev, RegistryOpenCloseStatMmap) {
  auto dev = std::make_shared<FlagDevice>();
  dev_register("/dev/test_flag", dev);
  int fd = dev_open("/dev/test_flag", O_RDWR);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(dev_is_handle(fd));
  EXPECT_EQ(1, dev->opens.load());
  // FlagDevice has no ioctl, read or lseek of its own, so each call fails: ioctl with ENOTTY and
  // read with EINVAL.
  EXPECT_EQ(-1, dev_ioctl(fd, 0x1234, nullptr));
  EXPECT_EQ(ENOTTY, errno);
  char buf[4];
  EXPECT_EQ(-1, dev_read(fd, buf, sizeof buf));
  EXPECT_EQ(EINVAL, errno);
  EXPECT_EQ(-1, dev_lseek(fd, 0, SEEK_END));

  struct stat st{};
  ASSERT_EQ(0, dev_stat("/dev/test_flag", &st));
  EXPECT_TRUE(S_ISCHR(st.st_mode));
  EXPECT_EQ(90u, major(st.st_rdev));
  EXPECT_EQ(3u, minor(st.st_rdev));

  void* p = dev_mmap(nullptr, 64, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  // The device's own buffer comes back as it is, not a new mapping.
  ASSERT_EQ(static_cast<void*>(dev->mem), p);
  EXPECT_EQ(0, dev_munmap(p, 64));
  // 128 bytes is more than the 64-byte buffer, so the mapping is refused.
  EXPECT_EQ(MAP_FAILED, dev_mmap(nullptr, 128, PROT_READ, MAP_SHARED, fd, 0));

  EXPECT_EQ(0, dev_close(fd));
  EXPECT_FALSE(dev_is_handle(fd));
  dev_unregister("/dev/test_flag");
  EXPECT_EQ(-1, dev_open("/dev/test_flag", O_RDWR));
}

TEST(Dev, PollWakesOnNotifyAndTimesOut) {
  auto dev = std::make_shared<FlagDevice>();
  dev_register("/dev/test_flag", dev);
  int fd = dev_open("/dev/test_flag", O_RDWR);
  ASSERT_GE(fd, 0);
  int pipefd[2];
  ASSERT_EQ(0, ::pipe(pipefd));

  struct pollfd pfd[2] = {{fd, POLLIN, 0}, {pipefd[0], POLLIN, 0}};
  // Nothing is ready, so the 30 ms wait ends with 0 and no events.
  EXPECT_EQ(0, dev_poll(pfd, 2, 30));  // nothing ready: time-out
  EXPECT_EQ(0, pfd[0].revents);

  // Notify without a state change wakes the wait but does not end it.
  std::thread t([&] {
    usleep(20000);
    dev->notify();
    usleep(20000);
    dev->ready = true;
    dev->notify();
  });
  // The first notify finds poll_events still 0 and the wait goes on; only the second one, after
  // ready is set, ends the wait with one descriptor ready.
  EXPECT_EQ(1, dev_poll(pfd, 2, -1));
  EXPECT_EQ(POLLIN, pfd[0].revents);
  EXPECT_EQ(0, pfd[1].revents);
  t.join();

  // Readiness of an ordinary descriptor ends the wait as well.
  dev->ready = false;
  ASSERT_EQ(1, ::write(pipefd[1], "x", 1));
  // The pipe alone is ready, so only its revents is set.
  EXPECT_EQ(1, dev_poll(pfd, 2, 5000));
  EXPECT_EQ(0, pfd[0].revents);
  EXPECT_EQ(POLLIN, pfd[1].revents);
  // Both ready.
  dev->ready = true;
  // Both the device and the unread pipe byte are ready, so 2 are counted.
  EXPECT_EQ(2, dev_poll(pfd, 2, 5000));

  dev_close(fd);
  ::close(pipefd[0]);
  ::close(pipefd[1]);
  dev_unregister("/dev/test_flag");
}

TEST(Gpio, ReadsWritesAndButtons) {
  TestBoard b;
  ASSERT_TRUE(b.ok());
  // Pins are set back to their boot levels, taken from the settings, before the test.
  sim_gpio_reset();
  int fd = dev_open("/dev/user_gpio", O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  GpioRequest r{kGpioFrontButton, 7};
  ASSERT_EQ(0, dev_ioctl(fd, kGpioIoctlRead, &r));
  EXPECT_EQ(1u, r.value);  // not pressed: high
  r = {37, 0};
  // Any non-zero value drives the pin high: 0 gives level 0, and 5 gives level 1. Each write adds
  // one to the pin's count.
  ASSERT_EQ(0, dev_ioctl(fd, kGpioIoctlWrite, &r));
  EXPECT_EQ(0, sim_gpio_level(37));
  EXPECT_EQ(1, sim_gpio_write_count(37));
  r = {37, 5};
  ASSERT_EQ(0, dev_ioctl(fd, kGpioIoctlWrite, &r));
  EXPECT_EQ(1, sim_gpio_level(37));
  EXPECT_EQ(2, sim_gpio_write_count(37));

  // Drives input pin 26 low, so the following read gets 0 in place of the 9 passed in.
  ASSERT_EQ(0, sim_gpio_set_input(26, 0));
  r = {26, 9};
  ASSERT_EQ(0, dev_ioctl(fd, kGpioIoctlRead, &r));
  EXPECT_EQ(0u, r.value);

  r = {128, 0};
  // Pin 128 is refused by the ioctl and by sim_gpio_level alike, and so is pin -1 by
  // sim_gpio_set_input; the unknown request 0x4702 gets ENOTTY.
  EXPECT_EQ(-1, dev_ioctl(fd, kGpioIoctlRead, &r));
  EXPECT_EQ(EINVAL, errno);
  EXPECT_EQ(-1, dev_ioctl(fd, 0x4702, &r));
  EXPECT_EQ(ENOTTY, errno);
  EXPECT_EQ(-1, sim_gpio_set_input(-1, 0));
  EXPECT_EQ(-1, sim_gpio_level(128));
  dev_close(fd);

  // Buttons held at boot come from the board settings.
  ASSERT_EQ(0, board_setting_set("button_front", "1"));
  ASSERT_EQ(0, board_setting_set("button_safe_boot", "1"));
  // A setting of "1" holds the button at boot, which reads as level 0. Pin 24 was not set and
  // stays 1, and the reset also clears the write counts.
  sim_gpio_reset();
  EXPECT_EQ(0, sim_gpio_level(kGpioFrontButton));
  EXPECT_EQ(0, sim_gpio_level(kGpioSafeBoot));
  EXPECT_EQ(1, sim_gpio_level(24));
  EXPECT_EQ(0, sim_gpio_write_count(37));
}

TEST(Gpio, NewBoardStartsFromItsOwnSettings) {
  {
    TestBoard b;
    ASSERT_TRUE(b.ok());
    // Pin 5 is pulled low on the first board only; the second board must read it back at its boot
    // level of 1.
    sim_gpio_set_input(5, 0);
  }
  TestBoard b;
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(1, sim_gpio_level(5));
}

namespace {

// Sets or unsets DVR_KEEP_BOARDS for one test and puts back what the run had.
class KeepBoardsSetting {
public:
  // The run's value is saved and then removed, so the test starts with boards being removed.
  KeepBoardsSetting() {
    if (const char* v = std::getenv("DVR_KEEP_BOARDS")) {
      saved_ = v;
      had_ = true;
    }
    ::unsetenv("DVR_KEEP_BOARDS");
  }
  // Puts back the run's value, or leaves the variable unset if the run had none.
  ~KeepBoardsSetting() {
    if (had_)
      ::setenv("DVR_KEEP_BOARDS", saved_.c_str(), 1);
    else
      ::unsetenv("DVR_KEEP_BOARDS");
  }
  void keep_under(const char* dir) { ::setenv("DVR_KEEP_BOARDS", dir, 1); }
  void remove() { ::unsetenv("DVR_KEEP_BOARDS"); }

private:
  std::string saved_;
  bool had_ = false;
};

}  // namespace

TEST(TestBoardFixture, RemovedUnlessKept) {
  // Without this, the run's own DVR_KEEP_BOARDS would keep the first board.
  KeepBoardsSetting setting;  // the run's own DVR_KEEP_BOARDS would keep the first board
  std::string first;
  {
    TestBoard b;
    ASSERT_TRUE(b.ok());
    first = b.root();
    EXPECT_EQ(first, board_root());
  }
  struct stat st{};
  // Once the board goes out of scope, its folder is gone and no board root is set.
  EXPECT_NE(0, ::stat(first.c_str(), &st));
  EXPECT_EQ("", board_root());

  char keep[] = "/tmp/dvr-keep-XXXXXX";
  ASSERT_NE(nullptr, mkdtemp(keep));
  // From here on, boards are kept under keep, in folders named after the test.
  setting.keep_under(keep);
  {
    TestBoard b;
    EXPECT_TRUE(b.ok());
  }
  {
    // The same test's second board gets the suffix ".2".
    TestBoard second;  // a test's second board has a folder of its own
    EXPECT_TRUE(second.ok());
  }
  // The variable is unset before the checks, so nothing made afterwards is kept.
  setting.remove();
  const std::string kept = std::string(keep) + "/TestBoardFixture.RemovedUnlessKept";
  EXPECT_EQ(0, ::stat((kept + "/dev/mtd0").c_str(), &st));
  EXPECT_EQ(0, ::stat((kept + ".2/dev/mtd0").c_str(), &st));
  // Removes the kept boards together with the folder made by mkdtemp.
  std::filesystem::remove_all(keep);
}
