/*
 * Maps storage position 0 or 1 to "/dev/sda1" or "/dev/sdb1" when its board setting "usb_int" or
 * "usb_ext" parses as a positive size, else "".
 */
#include "platform/storage_devices.h"

#include "platform/board_settings.h"

std::string platform_usb_storage_device(int position) {
  static const char* const kKeys[2] = {"usb_int", "usb_ext"};
  static const char* const kDevices[2] = {"/dev/sda1", "/dev/sdb1"};
  if (position < 0 || position > 1)
    return {};
  int64_t bytes = 0;
  return board_parse_size(board_setting(kKeys[position], "none"), bytes) == 0 && bytes > 0 ? kDevices[position] : "";
}
