#include "tests/support/host_file.h"

#include <sys/stat.h>

#include <cstdio>

bool host_exists(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0;
}

namespace {

// A whole file into a buffer as large as the file from the start: a growing
// buffer's every larger copy costs fresh pages (the journeys read the
// screen's megabyte ten times a second, decoded test videos run to hundreds
// of megabytes). Empty when the file cannot be read.
template <class Buffer>
Buffer read_whole(const std::string& path) {
  Buffer out;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr)
    return out;
  struct stat st{};
  if (::fstat(::fileno(f), &st) == 0 && st.st_size > 0)
    out.reserve(size_t(st.st_size));
  char buf[1 << 16];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) {
    const auto* bytes = reinterpret_cast<const typename Buffer::value_type*>(buf);
    out.insert(out.end(), bytes, bytes + n);
  }
  std::fclose(f);
  return out;
}

}  // namespace

std::string host_file_text(const std::string& path) { return read_whole<std::string>(path); }

uint32_t le32_at(const std::string& data, size_t off) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i)
    v = v << 8 | static_cast<uint8_t>(data[off + static_cast<size_t>(i)]);
  return v;
}

std::vector<uint8_t> host_file_bytes(const std::string& path) { return read_whole<std::vector<uint8_t>>(path); }

::testing::AssertionResult same_bytes(const std::string& a, const std::string& b) {
  if (a == b)
    return ::testing::AssertionSuccess();
  size_t i = 0;
  while (i < a.size() && i < b.size() && a[i] == b[i])
    ++i;
  return ::testing::AssertionFailure() << "sizes " << a.size() << " and " << b.size() << ", first difference at " << i;
}
