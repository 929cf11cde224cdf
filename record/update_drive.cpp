// The update drive's image, its README and the gadget's identification.
#include "record/update_drive.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "core/board.h"
#include "core/board_identity.h"
#include "core/firmware_version.h"
#include "core/flash.h"
#include "core/gpio.h"
#include "platform/byte_order.h"
#include "platform/fileio.h"

namespace {

// The names the gadget presents: not given by the board, so fixed here.
constexpr int kUsbVendorId = 0x0525;
constexpr const char* kCompanyLine = "Kestrany";

// Copies the text without its terminating zero, as FAT's fixed-width fields expect; the caller
// must keep off plus strlen(text) inside b.
void put_text(std::span<uint8_t> b, size_t off, const char* text) {
  std::memcpy(b.data() + off, text, std::strlen(text));
}

void write_partition_table(std::span<uint8_t> img) {
  // MBR layout: the disk signature sits at 440, the first of the four 16-byte partition entries at
  // 446, and the 0x55 0xAA signature at 510.
  le32_put(img.subspan(440), 0);  // disk signature
  const uint8_t entry[16] = {0x00, 0x01, 0x01, 0x00, 0x01, 0x0F, 0x08, 0x7F, 8, 0, 0, 0, 0xF8, 0x3F, 0, 0};
  std::memcpy(img.data() + 446, entry, sizeof entry);  // first LBA 8, 16376 sectors
  img[510] = 0x55;
  img[511] = 0xAA;
}

// "Update" and the model number, padded to 11 characters.
std::string volume_label() {
  char label[16];
  // For a non-negative kFirmwareModel this is always 11 characters: "Update" (6), four digits and
  // one space. For example, model 1234 gives "Update1234 ", and the trailing space fills FAT's
  // 11-byte label field.
  std::snprintf(label, sizeof label, "Update%04d ", kFirmwareModel % 10000);
  return std::string(label, 11);
}

void write_boot_sector(std::span<uint8_t> img) {
  // The partition's boot sector sits at byte 4096, which is sector 8 and matches the hidden-sector
  // count. 8 hidden plus 16376 partition sectors make 16384 × 512 = 8388608 bytes, the whole
  // image.
  auto b = img.subspan(kUpdatePartitionOffset, 512);
  b[0] = 0xEB;
  b[1] = 0x3C;
  b[2] = 0x90;
  put_text(b, 3, "MSDOS5.0");
  le16_put(b.subspan(11), 512);    // bytes per sector
  b[13] = 4;                       // sectors per cluster
  le16_put(b.subspan(14), 8);      // reserved sectors
  b[16] = 2;                       // FATs
  le16_put(b.subspan(17), 512);    // root entries
  le16_put(b.subspan(19), 16376);  // sectors
  b[21] = 0xF8;                    // media
  le16_put(b.subspan(22), 12);     // sectors per FAT
  le16_put(b.subspan(24), 63);     // sectors per track
  le16_put(b.subspan(26), 255);    // heads
  le32_put(b.subspan(28), 8);      // hidden sectors
  le32_put(b.subspan(32), 0);
  b[36] = 0;     // drive number
  b[38] = 0x29;  // extended boot signature
  le32_put(b.subspan(39), 0x86DDE201);
  // The volume label as in the root directory (fsck.fat reports a boot
  // sector without it as an error).
  put_text(b, 43, volume_label().c_str());
  put_text(b, 54, "FAT12   ");
  b[510] = 0x55;  // the boot code (bytes 62-509) stays zero
  b[511] = 0xAA;
}

void write_fats_and_label(std::span<uint8_t> img) {
  // Partition start 4096 plus 8 reserved sectors × 512 puts the first FAT at 8192. At 12 sectors
  // (6144 bytes) per FAT, the second FAT starts at 14336. Each FAT begins with the media byte 0xF8
  // and two 0xFF bytes for the reserved entries 0 and 1.
  for (size_t fat : {size_t(8192), size_t(14336)}) {
    img[fat] = 0xF8;
    img[fat + 1] = 0xFF;
    img[fat + 2] = 0xFF;
  }
  // The root directory follows the second FAT at 14336 + 6144 = 20480. Its first 32-byte entry is
  // the volume label (attribute 0x08), the same label the boot sector carries.
  auto e = img.subspan(20480, 32);
  put_text(e, 0, volume_label().c_str());
  e[11] = 0x08;
  le16_put(e.subspan(22), 0x50CB);  // 10:06:22
  le16_put(e.subspan(24), 0x4386);  // 2013-12-06
}

}  // namespace

void update_image_build(std::span<uint8_t> image) {
  // The zero fill matters: every byte the writers below leave alone, boot code and free space
  // included, must be zero.
  std::fill(image.begin(), image.end(), uint8_t(0));
  write_partition_table(image);
  write_boot_sector(image);
  write_fats_and_label(image);
}

int update_image_create(const char* path) {
  std::vector<uint8_t> image(kUpdateImageSize);
  update_image_build(image);
  const int fd = pf_open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0)
    return -1;
  size_t done = 0;
  while (done < image.size()) {
    const ssize_t n = pf_write(fd, image.data() + done, image.size() - done);
    // A write interrupted by a signal is retried. A zero or failed write ends the loop with done
    // short, so the result is -1 and the truncated, partly written file stays at path.
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      break;
    done += size_t(n);
  }
  const int rc = pf_close(fd);
  return done == image.size() && rc == 0 ? 0 : -1;
}

UsbIdentity usb_identity() {
  UsbIdentity id;
  id.vendor_id = kUsbVendorId;
  id.model = model_brd.load();
  id.product_digits = id.model % 1000;
  id.firmware_build = kFirmwareBuild;
  id.company = kCompanyLine;
  id.product = gpio_model_text();
  // The product name loses the prefix it shares with the company line, then any spaces. Company
  // "Abc" and product "Abc Cam 2" give "Cam 2". The match is per character, so product "Axe" would
  // give "xe".
  size_t shared = 0;
  while (shared < id.company.size() && shared < id.product.size() && id.company[shared] == id.product[shared])
    ++shared;
  while (shared < id.product.size() && id.product[shared] == ' ')
    ++shared;
  id.product_tail = id.product.substr(shared);
  id.model_second = board.identity.unused;
  // A negative serial number is presented as 0.
  id.serial = std::max<int32_t>(0, board_serial_number.load());
  id.bootloader = bootloader_version();
  return id;
}

std::string usb_gadget_command(const std::string& file, const char* what) {
  const UsbIdentity id = usb_identity();
  char cmd[512];
  // Both ids are printed as decimal digits after a hex prefix. Model 1234 gives product digits 234
  // and idProduct=0xa234; build 57 gives bcdDevice=0x57. A line longer than 511 characters is cut.
  std::snprintf(cmd, sizeof cmd,
                "/sbin/modprobe g_mass_storage file=%s stall=n removable=y cdrom=n ro=n idVendor=%d idProduct=0xa%d "
                "bcdDevice=0x%d iManufacturer=\"%s\" iProduct=\"%s %s\" iSerialNumber=\"%d\" ",
                file.c_str(), id.vendor_id, id.product_digits, id.firmware_build, id.company.c_str(),
                id.product_tail.c_str(), what, id.serial);
  return cmd;
}

std::string update_readme_text() {
  const UsbIdentity id = usb_identity();
  char text[2048];
  // The boot-loader word prints as its three low bytes from high to low, so 0x010203 shows as
  // 1.2.3. Text beyond 2047 characters is cut.
  std::snprintf(text, sizeof text,
                "Instructions for updating device firmware\r\n"
                "-----------------------------------------------------------\r\n\r\n"
                "This device is ready to accept a firmware update.  Please\r\n"
                "copy the firmware file into the folder containing this file.\r\n"
                "When the firmware is accepted, the red light will flash.\r\n"
                "Do not unplug the device while the red light is flashing!\r\n"
                "After the update is complete, the device will reload as\r\n"
                "USB Video Class device.  If updating is not desired at this\r\n"
                "time, eject the drive and the video device will reload.\r\n\r\n"
                "Product: %s\r\nManufacturer: %s\r\nModel no.: %d (%d)\r\nSerial no.: %d\r\nFirmware ver: %d\r\n"
                "Bootloader ver: %d.%d.%d\r\n",
                id.product.c_str(), id.company.c_str(), id.model, int(id.model_second), id.serial, id.firmware_build,
                int((id.bootloader >> 16) & 0xFF), int((id.bootloader >> 8) & 0xFF), int(id.bootloader & 0xFF));
  return text;
}
