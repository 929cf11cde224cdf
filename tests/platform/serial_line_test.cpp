// The simulated serial line between the program's "/dev/ttyS0" and a
// controller on the far end: nothing lost while a controller holds the far
// end, nothing kept while nobody does, and the program never stuck for good.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "platform/dev.h"
#include "platform/sim/serial_tty.h"
#include "tests/support/eventually.h"
#include "tests/support/test_board.h"

namespace {

// Bytes that show where a piece was lost or repeated: no short period.
std::vector<uint8_t> line_pattern(size_t n) {
  std::vector<uint8_t> v(n);
  uint32_t x = 0x2545F491u;
  for (uint8_t& b : v) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<uint8_t>(x);
  }
  return v;
}

uint64_t line_dropped() {
  std::string reply;
  if (sim_serial_control({"tty"}, reply) != 0)
    return UINT64_MAX;
  const size_t at = reply.find("dropped=");
  return at == std::string::npos ? UINT64_MAX : std::stoull(reply.substr(at + 8));
}

// Writes all of data to the program's port as it takes it (as the program's
// own bounded writes do, without their limit); `done` counts what it took.
void program_writes(int port, const std::vector<uint8_t>& data, std::atomic<size_t>& done) {
  size_t at = 0;
  while (at < data.size()) {
    pollfd p{port, POLLOUT, 0};
    if (dev_poll(&p, 1, 100) <= 0)
      continue;
    const ssize_t w = dev_write(port, data.data() + at, data.size() - at);
    if (w > 0)
      done.store(at += static_cast<size_t>(w));
    else if (w < 0 && errno != EAGAIN && errno != EINTR)
      return;
  }
}

// Reads n bytes from a descriptor (or fewer when nothing comes for a long while).
std::vector<uint8_t> read_bytes(int fd, size_t n) {
  std::vector<uint8_t> got;
  uint8_t buf[65536];
  while (got.size() < n) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 120000) <= 0)
      break;
    const ssize_t r = ::read(fd, buf, std::min(sizeof buf, n - got.size()));
    if (r > 0)
      got.insert(got.end(), buf, buf + r);
    else if (r == 0 || (errno != EAGAIN && errno != EINTR))
      break;
  }
  return got;
}

size_t first_difference(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  size_t i = 0;
  while (i < a.size() && i < b.size() && a[i] == b[i])
    i++;
  return i;
}

class SerialLine : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tb_.ok());
    far_ = sim_serial_far_path();
    ASSERT_FALSE(far_.empty());
    port_ = dev_open("/dev/ttyS0", O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(port_, 0);
  }
  void TearDown() override {
    if (port_ >= 0)
      dev_close(port_);
  }
  int open_far() const { return ::open(far_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK); }

  TestBoard tb_;
  std::string far_;
  int port_ = -1;
};

TEST_F(SerialLine, AReadingControllerGetsEveryByteInOrder) {
  const int far = open_far();
  ASSERT_GE(far, 0);
  const std::vector<uint8_t> sent = line_pattern(1 << 20);
  std::atomic<size_t> done{0};
  std::thread writer([&] { program_writes(port_, sent, done); });
  const std::vector<uint8_t> got = read_bytes(far, sent.size());
  writer.join();
  EXPECT_EQ(sent.size(), got.size());
  EXPECT_EQ(got.size(), first_difference(sent, got)) << "of " << got.size() << " bytes received";
  EXPECT_EQ(0u, line_dropped());
  // The other way: what a controller sends just before it lets go still reaches the program.
  ASSERT_EQ(5, ::write(far, "hello", 5));
  ::close(far);
  const std::vector<uint8_t> back = read_bytes(port_, 5);
  EXPECT_EQ("hello", std::string(back.begin(), back.end()));
}

TEST_F(SerialLine, WithNobodyOnTheFarEndTheProgramsBytesAreDroppedAtOnce) {
  const std::vector<uint8_t> sent = line_pattern(256 << 10);
  std::atomic<size_t> done{0};
  program_writes(port_, sent, done);
  ASSERT_TRUE(eventually([&] { return line_dropped() == sent.size(); })) << line_dropped();
  // A controller that comes later finds none of them.
  const int far = open_far();
  ASSERT_GE(far, 0);
  uint8_t b;
  EXPECT_EQ(-1, ::read(far, &b, 1));
  EXPECT_EQ(EAGAIN, errno);
  ::close(far);
}

TEST_F(SerialLine, AControllerThatStopsReadingHoldsTheWriterUntilItLetsGo) {
  int far = open_far();
  ASSERT_GE(far, 0);
  const std::vector<uint8_t> sent = line_pattern(512 << 10);
  std::atomic<size_t> done{0};
  std::thread writer([&] { program_writes(port_, sent, done); });
  // The line fills up and the program waits for the controller; what it took arrives whole.
  ASSERT_TRUE(eventually([&] { return done.load() >= (16u << 10); }));
  const std::vector<uint8_t> head = read_bytes(far, 16 << 10);
  EXPECT_EQ(head.size(), first_difference(sent, head));
  EXPECT_LT(done.load(), sent.size()) << "the line took everything although nobody read it";
  EXPECT_EQ(0u, line_dropped());
  // Once the controller lets go, the rest is dropped and the writer finishes.
  ::close(far);
  writer.join();
  EXPECT_GT(line_dropped(), 0u);
  // The next controller finds nothing its predecessor left unread.
  far = open_far();
  ASSERT_GE(far, 0);
  uint8_t b;
  EXPECT_EQ(-1, ::read(far, &b, 1));
  EXPECT_EQ(EAGAIN, errno);
  ::close(far);
}

}  // namespace
