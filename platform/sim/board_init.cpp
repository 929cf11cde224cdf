// Creates a fresh board root on the host. Works on host paths directly: the
// board does not exist yet, so nothing can be mapped into it.
#include "platform/sim/board_init.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <initializer_list>
#include <span>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include "platform/sim/board_settings.h"
#include "platform/sim/fileio_sim.h"
#include "platform/byte_order.h"
#include "platform/storage_devices.h"

namespace {

// Saves errno across the message so the caller still sees the error of the call that failed.
int fail(const std::string& what) {
  int e = errno;
  std::fprintf(stderr, "board init: %s: %s\n", what.c_str(), std::strerror(e));
  errno = e;
  return -1;
}

// mkdir -p below an existing base.
int make_dirs(const std::string& base, const std::string& rel) {
  // Creates each component in turn: rel "proc/sys/vm" makes base/proc, then base/proc/sys, then
  // base/proc/sys/vm, and treats EEXIST as success.
  std::string path = base;
  size_t i = 0;
  while (i < rel.size()) {
    size_t j = rel.find('/', i);
    if (j == std::string::npos)
      j = rel.size();
    path += '/';
    path += rel.substr(i, j - i);
    if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST)
      return fail(path);
    i = j + 1;
  }
  return 0;
}

// Creates path with its bytes: each piece's data at its offset, count times
// one after the other.
struct Piece {
  size_t offset;
  std::span<const uint8_t> data;
  size_t count = 1;
};
int write_pieces(const std::string& path, std::initializer_list<Piece> pieces) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0)
    return fail(path);
  for (const Piece& piece : pieces) {
    for (size_t k = 0; k < piece.count; ++k) {
      // Copy k of a piece goes at offset + k * size: a 64 KiB piece with count 3 fills [0, 64K),
      // [64K, 128K) and [128K, 192K).
      if (!host_pwrite_all(fd, piece.data.data(), piece.data.size(), off_t(piece.offset + k * piece.data.size()))) {
        // The error is reported before close so that close cannot overwrite the write's errno.
        int rc = fail(path);
        ::close(fd);
        return rc;
      }
    }
  }
  // A failure reported only by close is still treated as a failed write.
  if (::close(fd) != 0)
    return fail(path);
  return 0;
}

int write_text(const std::string& path, const std::string& text) {
  return write_pieces(path, {{0, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size())}});
}

// These values end up as "key = value" lines in board.conf, so only one short word without spaces,
// newlines or '=' is accepted.
bool plain_word(const std::string& s) {
  if (s.empty() || s.size() > 64)
    return false;
  for (char c : s) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
              c == '_' || c == '-';
    if (!ok)
      return false;
  }
  return true;
}

void be32_put(std::span<uint8_t> out, uint32_t v) {
  out[0] = uint8_t(v >> 24);
  out[1] = uint8_t(v >> 16);
  out[2] = uint8_t(v >> 8);
  out[3] = uint8_t(v);
}

uint32_t crc_of(std::span<const uint8_t> bytes) {
  // Starts from zlib's initial CRC value, so the result is the plain CRC-32 of the bytes.
  return static_cast<uint32_t>(crc32(crc32(0L, Z_NULL, 0), bytes.data(), static_cast<uInt>(bytes.size())));
}

// The recovery image: a valid legacy boot image header (magic, sizes and both
// CRCs right) over a small payload, so that its time stamp is what the
// program falls back to.
void put_recovery_image(std::span<uint8_t> at) {
  // The terminating NUL is not part of the payload.
  static const char kPayload[] = "simulated recovery image\n";
  const size_t size = sizeof kPayload - 1;
  auto header = at.subspan(0, 64);
  auto data = at.subspan(64, size);
  // Zeroing the header first leaves the header CRC field at bytes 4 to 7 zero when the header CRC
  // is computed at the end.
  std::fill(header.begin(), header.end(), 0);
  std::memcpy(data.data(), kPayload, size);
  be32_put(header.subspan(0, 4), 0x27051956);
  be32_put(header.subspan(8, 4), kSimRecoveryTime);
  be32_put(header.subspan(12, 4), static_cast<uint32_t>(size));
  be32_put(header.subspan(16, 4), 0x80008000);  // load address
  be32_put(header.subspan(20, 4), 0x80008000);  // entry point
  be32_put(header.subspan(24, 4), crc_of(data));
  header[28] = 5;  // Linux
  header[29] = 2;  // ARM
  header[30] = 2;  // kernel
  header[31] = 0;  // not compressed
  std::memcpy(header.data() + 32, "recovery", 8);
  // Must come last: the header CRC covers all 64 header bytes, with its own field still zero and
  // every other field already set.
  be32_put(header.subspan(4, 4), crc_of(header));
}

// "none", or up to four of keyboard, mouse, touch joined by commas, each once.
bool usb_input_list_ok(const std::string& list) {
  if (list == "none")
    return true;
  std::string seen;
  size_t i = 0;
  // The `<=` also checks the empty word after a trailing comma, so "keyboard," and "" are
  // rejected.
  while (i <= list.size()) {
    size_t comma = list.find(',', i);
    if (comma == std::string::npos)
      comma = list.size();
    const std::string w = list.substr(i, comma - i);
    // Words are kept wrapped in commas so a lookup matches whole words only; "mouse,mouse" fails
    // on the second word.
    if ((w != "keyboard" && w != "mouse" && w != "touch") || seen.find("," + w + ",") != std::string::npos)
      return false;
    seen += "," + w + ",";
    i = comma + 1;
  }
  return true;
}

// The flash image: erased (all 0xFF) but for the boot word, the identity and
// the recovery image. Every test board makes one: the erased image is written
// from one erased piece, not built in memory whole, and the three are written
// over it.
int write_flash(const std::string& path, uint32_t model, uint32_t serial) {
  // The 64 KiB block of 0xFF is built once and reused for every board.
  static const std::array<uint8_t, 64 << 10> erased = [] {
    std::array<uint8_t, 64 << 10> a;
    a.fill(0xFF);
    return a;
  }();
  // The whole flash size must be a whole number of erased blocks, or the repeated piece would
  // leave its tail unwritten.
  static_assert(kSimFlashSize % erased.size() == 0);
  std::array<uint8_t, 4> boot;
  le32_put(boot, kSimBootWord);
  std::array<uint8_t, 16> id;
  le32_put(std::span(id).subspan(0, 4), model);
  le32_put(std::span(id).subspan(4, 4), 0);
  le32_put(std::span(id).subspan(8, 4), 0xFFFFFFFFu);
  le32_put(std::span(id).subspan(12, 4), serial);
  // 64 header bytes plus the 25-byte payload fit in 128 bytes; the rest stays erased.
  std::array<uint8_t, 128> recovery;
  recovery.fill(0xFF);
  put_recovery_image(recovery);
  // Pieces are written in list order, so the boot word, identity and recovery image overwrite the
  // erased fill at their offsets.
  return write_pieces(path, {{0, erased, kSimFlashSize / erased.size()},
                             {kSimBootWordOffset, boot},
                             {kSimIdentityOffset, id},
                             {kSimRecoveryOffset, recovery}});
}

}  // namespace

int sim_board_init(const std::string& dir, const SimBoardOptions& opt) {
  // Every option is checked before anything is created, so a bad option leaves the file system
  // untouched.
  if (opt.chip != "adv7842" && opt.chip != "tp2825") {
    std::fprintf(stderr, "board init: unknown input chip \"%s\" (adv7842 or tp2825)\n", opt.chip.c_str());
    errno = EINVAL;
    return -1;
  }
  for (const auto* w : {&opt.format, &opt.source, &opt.monitor}) {
    if (!plain_word(*w)) {
      std::fprintf(stderr, "board init: bad option value \"%s\"\n", w->c_str());
      errno = EINVAL;
      return -1;
    }
  }
  if (opt.encoder != "ch7038b" && opt.encoder != "hdmitx") {
    std::fprintf(stderr, "board init: unknown display encoder \"%s\" (ch7038b or hdmitx)\n", opt.encoder.c_str());
    errno = EINVAL;
    return -1;
  }
  int64_t card_bytes = 0;
  if (board_parse_size(opt.card_size, card_bytes) != 0) {
    std::fprintf(stderr, "board init: bad card size \"%s\" (like 32G, or none)\n", opt.card_size.c_str());
    errno = EINVAL;
    return -1;
  }
  // A card size that parses to zero bytes means no card.
  bool card = card_bytes > 0;
  int64_t usb_bytes[2] = {};
  const std::string* usb_sizes[2] = {&opt.usb_int, &opt.usb_ext};
  for (int i = 0; i < 2; ++i) {
    if (board_parse_size(*usb_sizes[i], usb_bytes[i]) != 0) {
      std::fprintf(stderr, "board init: bad USB drive size \"%s\" (like 8G, or none)\n", usb_sizes[i]->c_str());
      errno = EINVAL;
      return -1;
    }
  }
  for (int port : {opt.usb_int_port, opt.usb_ext_port}) {
    // Port 0 means the drive is not on the hub.
    if (port < 0 || port > kBoardUsbHubPorts) {
      std::fprintf(stderr, "board init: bad USB hub port %d (0 for none, or 1 to %d)\n", port, kBoardUsbHubPorts);
      errno = EINVAL;
      return -1;
    }
  }
  if (!usb_input_list_ok(opt.usb_input)) {
    std::fprintf(stderr, "board init: bad USB input list \"%s\" (none, or keyboard, mouse, touch joined by commas)\n",
                 opt.usb_input.c_str());
    errno = EINVAL;
    return -1;
  }

  if (dir.empty()) {
    errno = EINVAL;
    return fail("no directory given");
  }
  // An existing directory is used only when it is empty, so an old board root is never
  // overwritten.
  if (::mkdir(dir.c_str(), 0755) != 0) {
    if (errno != EEXIST)
      return fail(dir);
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr)
      return fail(dir);
    bool empty = true;
    while (dirent* e = ::readdir(d)) {
      if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) {
        empty = false;
        break;
      }
    }
    ::closedir(d);
    if (!empty) {
      std::fprintf(stderr, "board init: %s is not empty\n", dir.c_str());
      errno = EEXIST;
      return -1;
    }
  }

  static const char* const kDirs[] = {
      "dev", "media/mmc", "usr/html", "usr/bin", "mnt", "tmp", "sim", "proc/sys/vm",
      "sys/class/video4linux/v4l-subdev0", "sys/class/video4linux/v4l-subdev6", "sys/module/ch7038b/parameters",
  };
  for (const char* d : kDirs)
    if (make_dirs(dir, d) != 0)
      return -1;
  if (card && make_dirs(dir, "sim/card") != 0)
    return -1;
  // Each USB drive gets a backing directory under sim and a mount point under media.
  static const char* const kUsbDirs[2][2] = {{"sim/usb-int", "media/int"}, {"sim/usb-ext", "media/ext"}};
  for (int i = 0; i < 2; ++i)
    if (usb_bytes[i] > 0 && (make_dirs(dir, kUsbDirs[i][0]) != 0 || make_dirs(dir, kUsbDirs[i][1]) != 0))
      return -1;

  if (write_flash(dir + "/dev/mtd0", opt.model, opt.serial) != 0)
    return -1;
  std::string chip_name = opt.chip == "tp2825" ? "tp2825 1-0044" : "adv7842 1-0020";
  if (write_text(dir + "/sys/class/video4linux/v4l-subdev0/name", chip_name + "\n") != 0 ||
      write_text(dir + "/sys/class/video4linux/v4l-subdev6/name",
                 opt.encoder == "hdmitx" ? "hdmitx 1-0039\n" : "ch7038b 1-0078\n") != 0 ||
      write_text(dir + "/sys/module/ch7038b/parameters/force", "0\n") != 0)
    return -1;

  // A missing card is written as card_size 0, and a missing USB drive as none, whatever text was
  // given.
  std::string conf =
      "# Settings of the simulated board: key = value\n"
      "chip = " + opt.chip + "\n"
      "format = " + opt.format + "\n"
      "source = " + opt.source + "\n"
      "monitor = " + opt.monitor + "\n"
      "encoder = " + opt.encoder + "\n"
      "screenshot_period = 2\n"
      "card_present = " + std::string(card ? "1" : "0") + "\n"
      "card_size = " + (card ? opt.card_size : std::string("0")) + "\n"
      "usb_int = " + (usb_bytes[0] > 0 ? opt.usb_int : std::string("none")) + "\n"
      "usb_ext = " + (usb_bytes[1] > 0 ? opt.usb_ext : std::string("none")) + "\n"
      "usb_int_port = " + std::to_string(opt.usb_int_port) + "\n"
      "usb_ext_port = " + std::to_string(opt.usb_ext_port) + "\n"
      "usb_host = 0\n"
      "usb_input = " + opt.usb_input + "\n"
      "button_front = 0\n"
      "button_safe_boot = 0\n"
      "arena_mb = 256\n"
      "rt_priorities = 0\n"
      "raised_priority = 1\n"
      "command_port = 12200\n"
      "command_server = 1\n";
  // The configuration is written last, after every directory and device file exists.
  return write_text(dir + "/sim/board.conf", conf);
}
