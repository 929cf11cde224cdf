// The serial port's device side: the rate table, the raw settings, bounded
// writes and the close that puts the saved settings back.
#include <fcntl.h>
#include <poll.h>
#include <termios.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

#include "core/log.h"
#include "core/param_block.h"
#include "platform/clock.h"
#include "platform/dev.h"
#include "record/param_read.h"
#include "remote/serial_env.h"
#include "remote/serial_internal.h"

namespace {

constexpr const char* kPortPath = "/dev/ttyS0";
// How long a write waits for the port to take its bytes.
constexpr int64_t kWriteLimitMs = 2000;
// Each poll waits at most this long, so a stop or the deadline is noticed within about one slice.
constexpr int kWriteSliceMs = 100;

struct BaudRate {
  uint32_t rate;
  speed_t code;
};

// Exactly the rates of the termios speed constants.
constexpr BaudRate kBaudRates[] = {
    {50, B50},         {75, B75},           {110, B110},         {134, B134},         {150, B150},
    {200, B200},       {300, B300},         {600, B600},         {1200, B1200},       {1800, B1800},
    {2400, B2400},     {4800, B4800},       {9600, B9600},       {19200, B19200},     {38400, B38400},
    {57600, B57600},   {115200, B115200},   {230400, B230400},   {460800, B460800},   {500000, B500000},
    {576000, B576000}, {921600, B921600},   {1000000, B1000000}, {1152000, B1152000}, {1500000, B1500000},
    {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000}, {3500000, B3500000}, {4000000, B4000000},
};

void perror_log(const char* what) { log_printf("%s: %s\n", what, std::strerror(errno)); }

// Raw 8-bit characters, receiver on, modem lines ignored, the parity asked
// for, one stop bit, no flow control; reads return after one byte.
void make_raw(struct termios* t, uint8_t parity) {
  t->c_oflag = 0;
  t->c_lflag = 0;
  // CSTOPB cleared gives one stop bit, CRTSCTS cleared turns off hardware flow control, and CLOCAL
  // ignores the modem lines.
  t->c_cflag &= ~(CSIZE | CSTOPB | CRTSCTS);
  t->c_cflag |= CS8 | CREAD | CLOCAL;
  serial_apply_parity(t, parity);
  // No CR/NL translation or software flow control on input, so frame bytes such as 0x0D, 0x11 or
  // 0x13 arrive unchanged.
  t->c_iflag &= ~(IGNBRK | INLCR | IGNCR | ICRNL | IXON | IXOFF | IXANY);
  t->c_cc[VMIN] = 1;
  t->c_cc[VTIME] = 1;
}

// Applies rate and raw settings to the open port; false (logged) on a failure.
bool set_up(int port, speed_t speed, uint8_t parity, struct termios* saved) {
  if (dev_tcgetattr(port, saved) != 0) {
    perror_log("tcgetattr");
    return false;
  }
  // Changes go to a copy so that saved keeps the port's earlier settings for serial_port_close.
  struct termios t = *saved;
  // A speed failure is only logged; setup goes on, and tcsetattr decides success.
  if (cfsetospeed(&t, speed) != 0)
    perror_log("cfsetospeed");
  if (cfsetispeed(&t, speed) != 0)
    perror_log("cfsetispeed");
  make_raw(&t, parity);
  // Drops input received under the old settings before the new ones take effect.
  dev_tcflush(port, TCIFLUSH);
  if (dev_tcsetattr(port, TCSANOW, &t) != 0) {
    perror_log("tcsetattr TCSANOW");
    return false;
  }
  return true;
}

}  // namespace

// A linear search; 0 means refused because B0 is not in the table, so 115200 gives B115200 and
// 100000 gives 0.
speed_t serial_speed_code(uint32_t rate) {
  for (const BaudRate& b : kBaudRates)
    if (b.rate == rate)
      return b.code;
  return 0;
}

void serial_apply_parity(struct termios* t, uint8_t parity) {
  // All parity bits are cleared first so each call replaces the last: 1 odd, 2 even, 3 mark, 4
  // space, any other value none.
  t->c_cflag &= ~(PARENB | PARODD | CMSPAR);
  switch (parity) {
    case 1: t->c_cflag |= PARENB | PARODD; break;
    case 2: t->c_cflag |= PARENB; break;
    case 3: t->c_cflag |= PARENB | CMSPAR | PARODD; break;
    case 4: t->c_cflag |= PARENB | CMSPAR; break;
    default: break;
  }
}

int serial_port_open(SerialEnv* env, struct termios* saved) {
  // The rate is checked before the device is opened, so a refused rate never touches the port.
  const uint32_t rate = serial_param_u32(env->params, offsetof(ParamBlock, serial_baud_rate));
  const speed_t speed = serial_speed_code(rate);
  if (speed == 0) {
    log_printf("%s: baudrate %u refused\n", env->name, static_cast<unsigned>(rate));
    return -1;
  }
  // O_NONBLOCK makes reads and writes return EAGAIN instead of blocking; O_NOCTTY keeps the port
  // from becoming the controlling terminal.
  const int port = dev_open(kPortPath, O_RDWR | O_NOCTTY | O_SYNC | O_NONBLOCK);
  if (port < 0) {
    perror_log(kPortPath);
    return -1;
  }
  log_printf("%s baudrate=%d speed=%d\n", kPortPath, static_cast<int>(rate), static_cast<int>(speed));
  if (!set_up(port, speed, param_read_u8(env->params->serial_parity), saved)) {
    // The descriptor is closed on a failed setup, so callers only ever get a configured port or
    // -1.
    dev_close(port);
    return -1;
  }
  return port;
}

void serial_port_close(int port, const struct termios* saved) {
  // Unread input is discarded before the earlier settings are put back.
  dev_tcflush(port, TCIFLUSH);
  if (dev_tcsetattr(port, TCSANOW, saved) != 0)
    perror_log("tcsetattr TCSANOW");
  dev_close(port);
}

int serial_send_response(SerialEnv* env, int port, const uint8_t* data, size_t n, const char* what) {
  if (port < 0)
    return -1;
  // The deadline is measured from the call's start and checked only after an iteration that moved
  // no bytes.
  const int64_t deadline = clock_mono_ms() + kWriteLimitMs;
  while (n > 0) {
    // Checked every slice, so a stopping mode gives up the write within about 100 ms.
    if (serial_stopping(env))
      return -1;
    pollfd p{port, POLLOUT, 0};
    int r = dev_poll(&p, 1, kWriteSliceMs);
    if (r > 0 && (p.revents & POLLOUT)) {
      ssize_t w = dev_write(port, data, n);
      // EAGAIN and EINTR fall through to the deadline check and another slice.
      if (w < 0 && errno != EAGAIN && errno != EINTR) {
        perror_log(what);
        return -1;
      }
      if (w > 0) {
        data += w;
        n -= static_cast<size_t>(w);
        continue;
      }
    } else if (r < 0 && errno != EINTR) {
      perror_log(what);
      return -1;
    }
    if (clock_mono_ms() >= deadline) {
      log_printf("%s: the port took nothing for %d ms\n", what, static_cast<int>(kWriteLimitMs));
      return -1;
    }
  }
  return 0;
}
