// The simulated board's USB hub: a USB 2.0 hub with kBoardUsbHubPorts ports
// and power switched per port, at "/dev/usbdev1.2" (bus 1, device 2) as the
// kernel's USB file system names it. The program reaches it as it would the
// real one: a read of the device descriptor, and hub class requests through
// USBDEVFS_CONTROL (get hub descriptor, set and clear PORT_POWER, get port
// status); anything else stalls (EPIPE). The internal and external USB
// drives sit on the ports the board settings "usb_int_port" and
// "usb_ext_port" name (platform_usb_storage_port): a port switched off takes
// its drive off the bus (card.h) until it is switched on again. Every port
// has power at the start.
#pragma once

#include <string>
#include <vector>

inline constexpr const char* kSimUsbHubDevice = "/dev/usbdev1.2";

// Registers the hub (once); a new board root starts with every port on.
void sim_usb_hub_install();
// Whether a port (1 to kBoardUsbHubPorts) has power, and how many times it
// was switched off since the install.
bool sim_usb_hub_port_powered(int port);
int sim_usb_hub_port_offs(int port);

// The control word "usb-hub": replies each port's power, the drive on it and
// how often it was switched off, like "1=on/int 2=on/ext 3=on 4=on; switched
// off 0 1 0 0".
int sim_usb_hub_control(const std::vector<std::string>& words, std::string& reply);
