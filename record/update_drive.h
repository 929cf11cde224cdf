// The update drive's image: an 8 MiB file holding a partition table and one
// FAT12 partition from byte 4096 on, with only the volume label in its root
// directory; the README the device puts on it; and the gadget's
// identification strings.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

constexpr size_t kUpdateImageSize = 8388608;
constexpr uint32_t kUpdatePartitionOffset = 4096;

// The image's bytes (image.size() must be kUpdateImageSize).
void update_image_build(std::span<uint8_t> image);
// Writes the image file (truncating one that exists). 0 or -1.
int update_image_create(const char* path);

// What the gadget's modprobe line and the README name.
struct UsbIdentity {
  int vendor_id;            // the maker's USB vendor id
  int product_digits;       // the board's model number modulo 1000
  int firmware_build;
  std::string company;      // the board's company line
  std::string product;      // the board's product name
  std::string product_tail; // the product name without what it shares with the company line
  int model;                // the board's model number
  uint32_t model_second;    // the board identity's second model figure
  int serial;
  uint32_t bootloader;      // the boot-loader version word
};
UsbIdentity usb_identity();
// The modprobe line of the gadget with a backing file ("" for no medium) and the product's suffix.
std::string usb_gadget_command(const std::string& file, const char* what);
// The README text of the update drive.
std::string update_readme_text();
