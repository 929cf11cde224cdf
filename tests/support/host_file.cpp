#include "tests/support/host_file.h"

#include <fstream>
#include <sstream>

std::string host_file_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

uint32_t le32_at(const std::string& data, size_t off) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i)
    v = v << 8 | static_cast<uint8_t>(data[off + static_cast<size_t>(i)]);
  return v;
}
