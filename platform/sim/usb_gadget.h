// The board's USB device port: the kernel's mass-storage gadget module and a
// USB host on the other end of the cable.
//
// "/sbin/modprobe g_mass_storage file=F stall=n ..." loads the gadget (its
// parameters parsed and kept; F must exist unless empty, the empty medium);
// while it is loaded its state file kSimGadgetLunFile in the board root holds
// the backing file's name and a line feed ("\n" alone for no medium), as the
// kernel's sysfs file does; "/sbin/rmmod -w g_mass_storage" unloads it and the
// state file goes. A USB host comes from the board's control channel
// ("usb-host attach|eject|detach") or from the board setting "usb_host" at
// boot; eject empties the state file. The USB controller's frame number
// (11 bits at kSimUsbFrameRegister) advances only while a host is attached to
// a loaded gadget.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

inline constexpr const char* kSimGadgetLunFile = "/sys/devices/platform/musb-davinci/musb-hdrc/gadget/lun0/file";
inline constexpr uint32_t kSimUsbFrameRegister = 0x01C6440C;

// Registers the commands, the register and the control word; takes the host
// from the board setting. The gadget starts unloaded (a fresh boot).
void sim_usb_install();

bool sim_usb_gadget_loaded();
// A parameter of the loaded gadget as the modprobe line gave it ("" when absent or unloaded).
std::string sim_usb_gadget_param(const std::string& key);
// Loads of the gadget since install (each modprobe that loaded it).
int sim_usb_gadget_loads();

int sim_usb_host_attach();
// The host ejects the medium: the state file is emptied. -1 when no gadget is loaded.
int sim_usb_host_eject();
int sim_usb_host_detach();
bool sim_usb_host_attached();

// "usb-host attach|eject|detach": 0 with reply "ok", or -1 with the reason.
int sim_usb_control(const std::vector<std::string>& words, std::string& reply);
