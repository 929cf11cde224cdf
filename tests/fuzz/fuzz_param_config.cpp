// Fuzzes the "config.txt" reader and setting a parameter by name. The input
// is split at its first zero byte: before it a config.txt text, after it
// "name\nvalue" for one direct setting.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

#include "capture/capture_input.h"
#include "core/param_store.h"
#include "platform/sim/board_root.h"
#include "platform/fileio.h"
#include "tests/fuzz/scratch_dir.h"

namespace {

ParamBlock g_block;

bool setup() {
  static bool done = false;
  if (done)
    return true;
  const std::string& root = fuzz_scratch_dir("param");
  if (root.empty() || board_root_set(root.c_str()) != 0)
    return false;
  init_param(&g_block);
  capture_publish_rate(0, 30000);
  done = true;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!setup())
    return 0;
  g_block = kParamDefaults;
  const uint8_t* zero = static_cast<const uint8_t*>(std::memchr(data, 0, size));
  size_t text_len = zero ? static_cast<size_t>(zero - data) : size;
  pf_write_file("/config.txt", std::string(reinterpret_cast<const char*>(data), text_len));
  param_read_config("/config.txt");
  if (zero) {
    std::string rest(reinterpret_cast<const char*>(zero + 1), size - text_len - 1);
    size_t nl = rest.find('\n');
    std::string name = rest.substr(0, nl);
    std::string value = nl == std::string::npos ? "" : rest.substr(nl + 1);
    // Only rows that act on the block itself: the action rows would reboot,
    // post keys or start streams.
    const ParamEntry* row = param_find(name);
    if (row && (!row->computed() || std::strstr(row->name, "Resolution") || std::strstr(row->name, "Width") ||
                std::strstr(row->name, "Height")))
      param_set_by_name(name.c_str(), value.data(), value.size());
  }
  param_validate();
  for (const auto& row : param_table()) {
    char buf[100];
    if (!row.computed())
      param_format_value(row, buf, sizeof buf);
  }
  param_apply_changes();
  return 0;
}
