#include "platform/sim/serial_tty.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include "platform/sim/board_root.h"
#include "platform/dev.h"
#include "platform/sim/dev_sim.h"

namespace {

constexpr size_t kRelayChunk = 4096;
constexpr int kHangupBackoffMs = 50;
// While nobody holds the far end, how often the relay looks whether a controller opened it.
constexpr int kIdleCheckMs = 50;

// One pseudo-terminal pair: the master the relay serves and the slave end.
struct TtyPair {
  int master = -1;
  int slave = -1;
  std::string slave_path;
};

struct SerialSim {
  std::mutex lock;
  bool made = false;
  TtyPair port;  // the program's end: "/dev/ttyS0" (the platform keeps its slave open)
  TtyPair far;   // the controller's end (its slave is open only while a controller holds it)
  int stop_fd = -1;
  std::atomic<int> opens{0};
  // Bytes of the program's dropped because no controller held the far end.
  std::atomic<uint64_t> dropped{0};
  // The settings last asked for, and the counts of calls.
  struct termios asked {};
  int sets = 0;
  int tioccons = 0;
  std::string loaded_root;
};

SerialSim& sim() {
  static SerialSim* s = new SerialSim;  // never destroyed: the relay runs until exit
  return *s;
}

bool make_raw_pair(TtyPair& p) {
  p.master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
  if (p.master < 0 || grantpt(p.master) != 0 || unlockpt(p.master) != 0)
    return false;
  char name[64];
  if (ptsname_r(p.master, name, sizeof name) != 0)
    return false;
  p.slave_path = name;
  p.slave = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
  if (p.slave < 0)
    return false;
  struct termios t {};
  if (::tcgetattr(p.slave, &t) != 0)
    return false;
  cfmakeraw(&t);
  return ::tcsetattr(p.slave, TCSANOW, &t) == 0;
}

// The far end's slave is let go once it is raw (the settings stay with the
// pair): from then on its master reports a hang-up exactly while no
// controller holds it open.
bool let_go_of_far_slave(TtyPair& p) {
  const bool ok = ::close(p.slave) == 0;
  p.slave = -1;
  return ok;
}

// Writes what fits without waiting; the rest is lost, as on a line nobody reads.
void pass_on(int to, const uint8_t* data, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(to, data, n);
    if (w <= 0)
      return;
    data += w;
    n -= static_cast<size_t>(w);
  }
}

// Moves one chunk from a master to the other pair (or drops it); false on a hang-up without data.
bool relay_chunk(int from, int to, bool deliver) {
  uint8_t buf[kRelayChunk];
  ssize_t n = ::read(from, buf, sizeof buf);
  if (n <= 0)
    return n < 0 && errno == EAGAIN;
  if (deliver)
    pass_on(to, buf, static_cast<size_t>(n));
  return true;
}

// The relay's own state: the program's bytes read from its pair and not yet
// taken by the controller, and whether a controller held the far end.
struct Relay {
  uint8_t out[kRelayChunk];
  size_t out_at = 0;
  size_t out_len = 0;
  bool held = false;
};

bool far_held(const SerialSim& s) {
  pollfd p{s.far.master, 0, 0};
  return ::poll(&p, 1, 0) >= 0 && !(p.revents & POLLHUP);
}

// A controller let go of the far end: what it sent last still reaches the
// program; what was on its way to it, and what it left unread, is gone, as
// on a line nobody listens to.
void forget_controller(SerialSim& s, Relay& r) {
  uint8_t buf[kRelayChunk];
  for (ssize_t n; (n = ::read(s.far.master, buf, sizeof buf)) > 0;)
    if (s.opens.load() > 0)
      pass_on(s.port.master, buf, static_cast<size_t>(n));
  s.dropped.fetch_add(r.out_len - r.out_at);
  r.out_at = r.out_len = 0;
  int fd = ::open(s.far.slave_path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
  if (fd >= 0) {
    ::tcflush(fd, TCIFLUSH);
    ::close(fd);
  }
}

// Takes what the program wrote: kept for the controller while one holds the
// far end, dropped while nobody does (the program never waits then).
void take_from_program(SerialSim& s, Relay& r) {
  ssize_t n = ::read(s.port.master, r.out, sizeof r.out);
  if (n <= 0)
    return;
  if (far_held(s)) {
    r.out_at = 0;
    r.out_len = static_cast<size_t>(n);
  } else {
    s.dropped.fetch_add(static_cast<uint64_t>(n));
  }
}

// Hands the controller what its end takes now; the rest waits, and with it
// the program's next bytes.
void pass_to_controller(SerialSim& s, Relay& r) {
  while (r.out_at < r.out_len) {
    ssize_t w = ::write(s.far.master, r.out + r.out_at, r.out_len - r.out_at);
    if (w <= 0)
      break;
    r.out_at += static_cast<size_t>(w);
  }
  if (r.out_at == r.out_len)
    r.out_at = r.out_len = 0;
}

void* relay(void*) {
  pthread_setname_np(pthread_self(), "board-tty");
  SerialSim& s = sim();
  auto r = std::make_unique<Relay>();
  for (;;) {
    const bool held = far_held(s);
    if (!held && (r->held || r->out_len > 0))
      forget_controller(s, *r);
    r->held = held;
    const bool waiting = r->out_at < r->out_len;
    pollfd fds[3] = {{s.port.master, static_cast<short>(waiting ? 0 : POLLIN), 0},
                     {held ? s.far.master : -1, static_cast<short>(POLLIN | (waiting ? POLLOUT : 0)), 0},
                     {s.stop_fd, POLLIN, 0}};
    if (::poll(fds, 3, held ? -1 : kIdleCheckMs) < 0) {
      if (errno == EINTR)
        continue;
      return nullptr;
    }
    if (fds[2].revents)
      return nullptr;
    if (fds[0].revents & POLLIN)
      take_from_program(s, *r);
    if (fds[1].revents & POLLOUT)
      pass_to_controller(s, *r);
    // Bytes from the controller reach the program only while it has the port open.
    if ((fds[1].revents & POLLIN) && !relay_chunk(s.far.master, s.port.master, s.opens.load() > 0))
      ::poll(nullptr, 0, kHangupBackoffMs);
  }
}

void write_far_path(const SerialSim& s) {
  std::string path = board_sim_path("tty");
  if (path.empty() || !s.made)
    return;
  FILE* f = std::fopen(path.c_str(), "we");
  if (!f)
    return;
  std::fprintf(f, "%s\n", s.far.slave_path.c_str());
  std::fclose(f);
}

// Lock held.
bool make_pairs(SerialSim& s) {
  if (s.made)
    return true;
  if (!make_raw_pair(s.port) || !make_raw_pair(s.far) || !let_go_of_far_slave(s.far)) {
    std::fprintf(stderr, "board serial port: cannot make the pseudo-terminals: %s\n", std::strerror(errno));
    return false;
  }
  s.stop_fd = eventfd(0, EFD_CLOEXEC);
  pthread_t t{};
  if (s.stop_fd < 0 || pthread_create(&t, nullptr, relay, nullptr) != 0) {
    std::fprintf(stderr, "board serial port: cannot start its relay\n");
    return false;
  }
  pthread_detach(t);
  s.made = true;
  write_far_path(s);
  return true;
}

class SerialDevice : public SimDevice {
 public:
  int open_descriptor(DevFile& f) override {
    SerialSim& s = sim();
    std::lock_guard<std::mutex> g(s.lock);
    if (!make_pairs(s)) {
      errno = EIO;
      return -1;
    }
    int fd = ::open(s.port.slave_path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | (f.flags & (O_NONBLOCK | O_SYNC)));
    if (fd < 0)
      return -1;
    // A UART keeps nothing of what arrived while nobody had it open.
    ::tcflush(s.port.slave, TCIFLUSH);
    s.opens.fetch_add(1);
    return fd;
  }
  void on_close(DevFile&) override { sim().opens.fetch_sub(1); }
  int termios_get(DevFile& f, struct termios* t) override { return ::tcgetattr(f.fd, t); }
  int termios_set(DevFile& f, int when, const struct termios* t) override {
    {
      SerialSim& s = sim();
      std::lock_guard<std::mutex> g(s.lock);
      s.asked = *t;
      s.sets++;
    }
    return ::tcsetattr(f.fd, when, t);
  }
  int termios_flush(DevFile& f, int queue) override { return ::tcflush(f.fd, queue); }
  int ioctl(DevFile& f, unsigned long request, void* arg) override {
    if (request == TIOCCONS) {
      // Console redirection would reach the host's console: recorded only.
      SerialSim& s = sim();
      std::lock_guard<std::mutex> g(s.lock);
      s.tioccons++;
      return 0;
    }
    return SimDevice::ioctl(f, request, arg);
  }
  void dev_numbers(unsigned& major, unsigned& minor) override {
    major = 4;
    minor = 64;
  }
};

const char* parity_name(tcflag_t c) {
  if (!(c & PARENB))
    return "none";
  if (c & CMSPAR)
    return (c & PARODD) ? "mark" : "space";
  return (c & PARODD) ? "odd" : "even";
}

std::string hex(unsigned long v) {
  char b[24];
  std::snprintf(b, sizeof b, "0x%lx", v);
  return b;
}

}  // namespace

void sim_serial_install() {
  SerialSim& s = sim();
  std::lock_guard<std::mutex> g(s.lock);
  if (s.loaded_root != board_root()) {
    s.asked = {};
    s.sets = 0;
    s.tioccons = 0;
    s.dropped.store(0);
    s.loaded_root = board_root();
    write_far_path(s);
  }
  static std::shared_ptr<SerialDevice> dev = std::make_shared<SerialDevice>();
  if (dev_lookup("/dev/ttyS0") != dev)
    dev_register("/dev/ttyS0", dev);
}

std::string sim_serial_far_path() {
  SerialSim& s = sim();
  std::lock_guard<std::mutex> g(s.lock);
  return make_pairs(s) ? s.far.slave_path : std::string();
}

int sim_serial_control(const std::vector<std::string>& words, std::string& reply) {
  if (words.size() != 1) {
    reply = "usage: tty";
    return -1;
  }
  std::string far = sim_serial_far_path();
  if (far.empty()) {
    reply = "no pseudo-terminal";
    return -1;
  }
  SerialSim& s = sim();
  std::lock_guard<std::mutex> g(s.lock);
  const struct termios& t = s.asked;
  reply = "far=" + far + " open=" + std::to_string(s.opens.load()) +
          " ispeed=" + std::to_string(cfgetispeed(&t)) + " ospeed=" + std::to_string(cfgetospeed(&t)) +
          " parity=" + parity_name(t.c_cflag) + " cflag=" + hex(t.c_cflag) + " iflag=" + hex(t.c_iflag) +
          " oflag=" + hex(t.c_oflag) + " lflag=" + hex(t.c_lflag) + " vmin=" + std::to_string(t.c_cc[VMIN]) +
          " vtime=" + std::to_string(t.c_cc[VTIME]) + " sets=" + std::to_string(s.sets) +
          " tioccons=" + std::to_string(s.tioccons) + " dropped=" + std::to_string(s.dropped.load());
  return 0;
}
