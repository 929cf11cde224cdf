#include "tests/support/host_file.h"

#include <sys/stat.h>

#include <cstdio>

bool host_exists(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0;
}

std::string host_file_text(const std::string& path) {
  // Read into a string as large as the file from the start: the journeys
  // read the screen's megabyte many times a second, and every larger copy
  // a growing string makes costs fresh pages.
  std::string text;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr)
    return text;
  struct stat st{};
  if (::fstat(::fileno(f), &st) == 0 && st.st_size > 0)
    text.reserve(size_t(st.st_size));
  char buf[1 << 16];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;)
    text.append(buf, n);
  std::fclose(f);
  return text;
}

uint32_t le32_at(const std::string& data, size_t off) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i)
    v = v << 8 | static_cast<uint8_t>(data[off + static_cast<size_t>(i)]);
  return v;
}

std::vector<uint8_t> host_file_bytes(const std::string& path) {
  std::vector<uint8_t> bytes;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr)
    return bytes;
  if (std::fseek(f, 0, SEEK_END) == 0) {
    const long size = std::ftell(f);
    if (size > 0 && std::fseek(f, 0, SEEK_SET) == 0) {
      bytes.resize(size_t(size));
      bytes.resize(std::fread(bytes.data(), 1, bytes.size(), f));
    }
  }
  std::fclose(f);
  return bytes;
}

::testing::AssertionResult same_bytes(const std::string& a, const std::string& b) {
  if (a == b)
    return ::testing::AssertionSuccess();
  size_t i = 0;
  while (i < a.size() && i < b.size() && a[i] == b[i])
    ++i;
  return ::testing::AssertionFailure() << "sizes " << a.size() << " and " << b.size() << ", first difference at " << i;
}
