// The block devices of the board's USB storage positions: the internal drive
// "/dev/sda1" and the external "/dev/sdb1", where the board has one fitted
// (its settings "usb_int" and "usb_ext" hold a size, not "none").
#pragma once

#include <string>

// position 0 internal, 1 external; "" when no drive is fitted there.
std::string platform_usb_storage_device(int position);
