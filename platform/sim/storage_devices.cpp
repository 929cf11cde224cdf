// The USB storage positions of the simulated board, from its settings: a
// drive is fitted where "usb_int" or "usb_ext" holds a size (not "none"); it
// hangs on the hub port "usb_int_port" or "usb_ext_port" (1 and 2 by default,
// 0 for a drive on no hub port).
#include "platform/storage_devices.h"

#include "platform/sim/board_settings.h"

std::string platform_usb_storage_device(int position) {
  static const char* const kKeys[2] = {"usb_int", "usb_ext"};
  static const char* const kDevices[2] = {"/dev/sda1", "/dev/sdb1"};
  if (position < 0 || position > 1)
    return {};
  int64_t bytes = 0;
  return board_parse_size(board_setting(kKeys[position], "none"), bytes) == 0 && bytes > 0 ? kDevices[position] : "";
}

int platform_usb_storage_port(int position) {
  static const char* const kKeys[2] = {"usb_int_port", "usb_ext_port"};
  static const int kDefaults[2] = {1, 2};
  if (position < 0 || position > 1)
    return 0;
  const int64_t port = board_setting_int(kKeys[position], kDefaults[position]);
  return port >= 1 && port <= kBoardUsbHubPorts ? static_cast<int>(port) : 0;
}
