// The block devices of the board's USB storage positions: the internal drive
// "/dev/sda1" and the external "/dev/sdb1", where the board has one fitted;
// and the port of the board's USB hub ("/dev/usbdev1.2", kBoardUsbHubPorts
// ports with switched power) that feeds each position.
#pragma once

#include <string>

inline constexpr int kBoardUsbHubPorts = 4;

// position 0 internal, 1 external; "" when no drive is fitted there.
std::string platform_usb_storage_device(int position);
// The hub port (1 to kBoardUsbHubPorts) whose power feeds a position's
// drive; 0 when its power cannot be switched.
int platform_usb_storage_port(int position);
