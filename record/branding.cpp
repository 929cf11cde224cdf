// The branding archive in its flash block: stored with its length word last
// (an interrupted store leaves no archive), unpacked into "/usr/html" by the
// board's unzip. A store whose unpacking fails is erased again, so the block
// never keeps an archive the device refused.
#include "record/branding.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <new>

#include "core/flash.h"
#include "core/log.h"
#include "platform/byte_order.h"
#include "platform/fileio.h"
#include "platform/shell.h"

namespace {

constexpr const char* kTempArchive = "/custom.zip";
constexpr const char* kListing = "/usr/html/customzip.txt";
constexpr const char* kHtmlConfig = "/usr/html/config.txt";

enum SaveFileResult { kStored = 0, kRemoved = 1, kTooLarge = 2, kFailed = 3 };

// The stored length word as a signed value (erased flash reads -1); INT32_MIN when unreadable.
int32_t stored_length() {
  uint8_t w[4];
  if (mtd_read(w, kBrandingFlashOffset, sizeof w) != static_cast<int>(sizeof w))
    return INT32_MIN;
  return static_cast<int32_t>(le32_get({w, 4}));
}

struct FdCloser {
  int fd;
  ~FdCloser() {
    if (fd >= 0)
      pf_close(fd);
  }
};

bool read_all(int fd, uint8_t* out, size_t len) {
  size_t done = 0;
  while (done < len) {
    ssize_t n = ::read(fd, out + done, len - done);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Writes the archive bytes to the temporary file. The bytes written, or -1.
int write_temp_archive(const uint8_t* data, size_t len) {
  FdCloser f{pf_open(kTempArchive, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)};
  if (f.fd < 0) {
    log_printf("customzip failed to open file\n");
    return -1;
  }
  size_t done = 0;
  while (done < len) {
    ssize_t n = pf_write(f.fd, data + done, len - done);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      break;
    done += static_cast<size_t>(n);
  }
  return static_cast<int>(done);
}

// Writes the block: the archive first, its length word last.
int write_block(const uint8_t* block, size_t size) {
  if (size > 4 && mtd_write(block + 4, kBrandingFlashOffset + 4, size - 4) != static_cast<int>(size - 4))
    return -1;
  return mtd_write(block, kBrandingFlashOffset, 4) == 4 ? 0 : -1;
}

}  // namespace

int customzip_erase() {
  const int rc = mtd_erase_block(kBrandingFlashOffset, kBrandingBlockSize);
  pf_unlink(kListing);
  pf_unlink(kHtmlConfig);
  return rc == 0 ? 0 : -1;
}

int customzip_load() {
  const int32_t length = stored_length();
  if (length == INT32_MIN)
    return -1;
  if (length <= 0)
    return 0;
  if (static_cast<uint32_t>(length) > kBrandingMaxStored) {
    log_printf("%s: stored size is invalid %u\n", "customzip_load", static_cast<unsigned>(length));
    return -1;
  }
  std::unique_ptr<uint8_t[]> buf(new (std::nothrow) uint8_t[static_cast<size_t>(length)]);
  if (!buf) {
    log_printf("customzip_load failed to allocate memory size=%d\n", length);
    return -1;
  }
  if (mtd_read(buf.get(), kBrandingFlashOffset + 4, static_cast<size_t>(length)) != length)
    return -1;
  const int written = write_temp_archive(buf.get(), static_cast<size_t>(length));
  if (written < 0)
    return -1;
  log_printf("customzip size=%d rc=%d\n", length, written);
  int rc = written == length ? 0 : -1;
  const int listed = system_printf("unzip -l %s > %s", kTempArchive, kListing);
  const int unpacked = system_printf("unzip -o %s -d /usr/html", kTempArchive);
  pf_unlink(kTempArchive);
  if (rc == 0)
    rc = listed != 0 ? listed : unpacked;
  return rc;
}

int customzip_save(const uint8_t* block, size_t size) {
  if (block == nullptr || size < 4 || size > kBrandingBlockSize || le32_get({block, 4}) + 4ull != size) {
    log_printf("%s: size is invalid %u != %u\n", "customzip_save", block && size >= 4 ? le32_get({block, 4}) : 0u,
               static_cast<unsigned>(size >= 4 ? size - 4 : 0));
    return -1;
  }
  if (customzip_erase() != 0)
    return -1;
  log_printf("%s: size=%u\n", "customzip_save", static_cast<unsigned>(size));
  if (write_block(block, size) != 0) {
    customzip_erase();  // no half archive is left behind
    return -1;
  }
  const int rc = customzip_load();
  if (rc != 0)
    customzip_erase();  // an archive the device refused is not kept
  return rc;
}

int customzip_save_file(const char* path) {
  if (path == nullptr)
    return kFailed;
  FdCloser f{pf_open(path, O_RDONLY | O_CLOEXEC)};
  struct stat st{};
  if (f.fd < 0 || ::fstat(f.fd, &st) != 0)
    return kFailed;
  if (st.st_size == 0) {
    pf_unlink(kHtmlConfig);
    return customzip_erase() == 0 ? kRemoved : kFailed;
  }
  if (st.st_size > static_cast<off_t>(kBrandingMaxArchive))
    return kTooLarge;
  const size_t n = static_cast<size_t>(st.st_size);
  std::unique_ptr<uint8_t[]> block(new (std::nothrow) uint8_t[n + 4]);
  if (!block || !read_all(f.fd, block.get() + 4, n))
    return kFailed;
  le32_put({block.get(), 4}, static_cast<uint32_t>(n));
  pf_unlink(kHtmlConfig);
  return customzip_save(block.get(), n + 4) == 0 ? kStored : kFailed;
}

int branding_archive_size() {
  if (!mtd_is_open())
    return 0;
  const int32_t length = stored_length();
  return length > 0 && static_cast<uint32_t>(length) <= kBrandingMaxStored ? length : 0;
}
