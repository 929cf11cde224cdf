// The board's USB hub on the USB file system: descriptors, port power and
// port status, and the drives its ports feed.
#include "platform/sim/usb_hub.h"

#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <memory>
#include <mutex>

#include "platform/dev.h"
#include "platform/sim/dev_sim.h"
#include "platform/sim/card.h"
#include "platform/storage_devices.h"

namespace {

// Standard requests and the hub class's own.
constexpr uint8_t kReqGetStatus = 0;
constexpr uint8_t kReqClearFeature = 1;
constexpr uint8_t kReqSetFeature = 3;
constexpr uint8_t kReqGetDescriptor = 6;
constexpr uint8_t kTypeHubClassIn = 0xA0;    // device to host, class, device
constexpr uint8_t kTypePortClassOut = 0x23;  // host to device, class, other (a port)
constexpr uint8_t kTypePortClassIn = 0xA3;   // device to host, class, other (a port)
constexpr uint16_t kHubDescriptor = 0x2900;
constexpr uint16_t kFeaturePortPower = 8;

// wPortStatus bits.
constexpr uint16_t kPortConnection = 0x0001;
constexpr uint16_t kPortEnable = 0x0002;
constexpr uint16_t kPortPower = 0x0100;
constexpr uint16_t kPortHighSpeed = 0x0400;

// The device descriptor (a USB 2.0 hub, class 9, single transaction
// translator) and its configuration: one interface of class 9 with its
// status-change interrupt endpoint, as usbfs gives them on a read.
constexpr uint8_t kDescriptors[] = {
    18, 1, 0x00, 0x02, 9, 0, 1, 64, 0x24, 0x04, 0x14, 0x25, 0x00, 0x01, 0, 0, 0, 1,  // device
    9, 2, 25, 0, 1, 1, 0, 0xE0, 1,                                                   // configuration
    9, 4, 0, 0, 1, 9, 0, 0, 0,                                                       // interface
    7, 5, 0x81, 3, 1, 0, 12,                                                         // endpoint
};

// The hub descriptor: the port count, power switched per port, 100 ms from
// power on to power good, every port's device removable.
constexpr uint8_t kHubDescriptorBytes[] = {9, 0x29, kBoardUsbHubPorts, 0x09, 0x00, 50, 100, 0x00, 0xFF};
static_assert(kBoardUsbHubPorts <= 7, "the descriptor's port bitmaps have one byte");

struct HubState {
  std::mutex lock;
  bool powered[kBoardUsbHubPorts + 1] = {};
  int offs[kBoardUsbHubPorts + 1] = {};
};

HubState& state() {
  static HubState* s = new HubState;  // never destroyed: the program's threads may use it at exit
  return *s;
}

bool valid_port(int port) { return port >= 1 && port <= kBoardUsbHubPorts; }

// The drives whose power a port switches.
std::vector<int> drives_on(int port) {
  std::vector<int> out;
  const int drives[2] = {kSimDriveUsbInt, kSimDriveUsbExt};
  for (int position = 0; position < 2; ++position)
    if (platform_usb_storage_port(position) == port)
      out.push_back(drives[position]);
  return out;
}

void switch_port(int port, bool on) {
  {
    HubState& s = state();
    std::lock_guard<std::mutex> g(s.lock);
    if (s.powered[port] && !on)
      s.offs[port] += 1;
    s.powered[port] = on;
  }
  for (int drive : drives_on(port))
    sim_drive_set_power(drive, on);
}

uint16_t port_status(int port) {
  uint16_t status = sim_usb_hub_port_powered(port) ? kPortPower : 0;
  for (int drive : drives_on(port))
    if (sim_drive_on_bus(drive))
      status |= kPortConnection | kPortEnable | kPortHighSpeed;
  return status;
}

// Copies a reply into the transfer's buffer: the bytes moved.
int reply(const usbdevfs_ctrltransfer& ct, const uint8_t* data, size_t n) {
  if (ct.data == nullptr && ct.wLength > 0) {
    errno = EFAULT;
    return -1;
  }
  n = std::min<size_t>(n, ct.wLength);
  std::memcpy(ct.data, data, n);
  return static_cast<int>(n);
}

int stall() {
  errno = EPIPE;
  return -1;
}

// One control transfer on the default pipe.
int control(const usbdevfs_ctrltransfer& ct) {
  if (ct.bRequestType == kTypeHubClassIn && ct.bRequest == kReqGetDescriptor && ct.wValue == kHubDescriptor)
    return reply(ct, kHubDescriptorBytes, sizeof kHubDescriptorBytes);
  const int port = ct.wIndex;
  if (!valid_port(port))
    return stall();
  if (ct.bRequestType == kTypePortClassOut && (ct.bRequest == kReqSetFeature || ct.bRequest == kReqClearFeature) &&
      ct.wValue == kFeaturePortPower && ct.wLength == 0) {
    switch_port(port, ct.bRequest == kReqSetFeature);
    return 0;
  }
  if (ct.bRequestType == kTypePortClassIn && ct.bRequest == kReqGetStatus && ct.wValue == 0) {
    const uint16_t status = port_status(port);
    const uint8_t bytes[4] = {uint8_t(status), uint8_t(status >> 8), 0, 0};  // no change bits
    return reply(ct, bytes, sizeof bytes);
  }
  return stall();
}

class UsbHubDevice : public SimDevice {
public:
  ssize_t pread(DevFile&, void* buf, size_t len, off_t off) override {
    if (off < 0) {
      errno = EINVAL;
      return -1;
    }
    if (static_cast<size_t>(off) >= sizeof kDescriptors)
      return 0;
    const size_t n = std::min(len, sizeof kDescriptors - static_cast<size_t>(off));
    std::memcpy(buf, kDescriptors + off, n);
    return static_cast<ssize_t>(n);
  }
  int ioctl(DevFile&, unsigned long request, void* arg) override {
    if (request != USBDEVFS_CONTROL) {
      errno = ENOTTY;
      return -1;
    }
    if (arg == nullptr) {
      errno = EFAULT;
      return -1;
    }
    return control(*static_cast<const usbdevfs_ctrltransfer*>(arg));
  }
  void dev_numbers(unsigned& major, unsigned& minor) override {
    major = 189;  // USB devices: minor (bus - 1) * 128 + device - 1
    minor = 1;
  }
};

}  // namespace

void sim_usb_hub_install() {
  static std::shared_ptr<UsbHubDevice> dev = std::make_shared<UsbHubDevice>();
  {
    HubState& s = state();
    std::lock_guard<std::mutex> g(s.lock);
    std::fill(std::begin(s.powered), std::end(s.powered), true);
    std::fill(std::begin(s.offs), std::end(s.offs), 0);
  }
  if (dev_lookup(kSimUsbHubDevice) != dev)
    dev_register(kSimUsbHubDevice, dev);
}

bool sim_usb_hub_port_powered(int port) {
  HubState& s = state();
  std::lock_guard<std::mutex> g(s.lock);
  return valid_port(port) && s.powered[port];
}

int sim_usb_hub_port_offs(int port) {
  HubState& s = state();
  std::lock_guard<std::mutex> g(s.lock);
  return valid_port(port) ? s.offs[port] : 0;
}

int sim_usb_hub_control(const std::vector<std::string>& words, std::string& reply_text) {
  if (words.size() != 1) {
    reply_text = "usage: usb-hub";
    return -1;
  }
  std::string offs;
  reply_text.clear();
  for (int port = 1; port <= kBoardUsbHubPorts; ++port) {
    if (port > 1)
      reply_text += ' ';
    reply_text += std::to_string(port);
    reply_text += sim_usb_hub_port_powered(port) ? "=on" : "=off";
    for (int position = 0; position < 2; ++position)
      if (platform_usb_storage_port(position) == port)
        reply_text += position == 0 ? "/int" : "/ext";
    offs += ' ';
    offs += std::to_string(sim_usb_hub_port_offs(port));
  }
  reply_text += "; switched off";
  reply_text += offs;
  return 0;
}
