// Creating a fresh simulated board: the directory layout of its root, the
// flash image with the board identity, the sysfs names of the video chips and
// the board settings. Used by "board init" and by the tests' board fixture.
#pragma once

#include <cstdint>
#include <string>

constexpr uint32_t kSimFlashSize = 16u << 20;
constexpr uint32_t kSimIdentityOffset = 0x1FFF0;
constexpr uint32_t kSimBootWordOffset = 256;
constexpr uint32_t kSimBootWord = 0x00010203;
constexpr uint32_t kSimBoardModel = 7206;
// The recovery image's header (a legacy boot image header, with a small payload
// after it) and its fixed time stamp: 2013-12-06 10:06:22 UTC.
constexpr uint32_t kSimRecoveryOffset = 0x60000;
constexpr uint32_t kSimRecoveryTime = 1386324382;

struct SimBoardOptions {
  std::string chip = "adv7842";     // input decoder: "adv7842" or "tp2825"
  std::string format = "1080p30";   // input format of the picture source
  std::string source = "pattern";   // picture source
  std::string monitor = "1080p";    // the monitor on the video output (an EDID name, or "none")
  std::string encoder = "ch7038b";  // display encoder: "ch7038b" or "hdmitx"
  std::string card_size = "32G";    // SD card capacity, "none" for no card
  std::string usb_int = "none";     // internal USB drive capacity, "none" for no drive
  std::string usb_ext = "none";     // external USB drive capacity, "none" for no drive
  int usb_int_port = 1;             // the USB hub's port feeding the internal drive (0: none, power not switched)
  int usb_ext_port = 2;             // the same for the external drive
  std::string usb_input = "none";   // USB input devices plugged: "none" or a list like "keyboard,mouse"
  uint32_t serial = 100001;         // serial number in the board identity
  uint32_t model = kSimBoardModel;  // board model number in the board identity
};

// The settings a board leaves the factory with, over the program's defaults,
// by name and value as "config.txt" writes them: "board init" stores them in
// the new board's flash (tools/board_tool). The board's monitor is an HD
// television, so its display output is "Auto" on the digital output (the
// Display Output menu's row of that name). The tests' boards keep the
// program's defaults: the composite output in NTSC.
struct SimFactorySetting {
  const char* name;
  const char* value;
};
inline constexpr SimFactorySetting kSimFactorySettings[] = {
    {"Display.Output", "2"},
    {"Display.Standard", "AUTO"},
};

// Creates the board in dir (which must be missing or empty). 0, or -1 with a message.
int sim_board_init(const std::string& dir, const SimBoardOptions& opt);
