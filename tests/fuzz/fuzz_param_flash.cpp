// Fuzzes loading the settings from flash. The input after its first byte is
// laid over the two settings banks (0x20000 onward, the rest erased); when
// bit 0 of the first byte is set, every slot whose size word is one the
// loader reads gets a correct CRC, so blocks of any content reach the
// conversion and the repair. Whatever the flash holds, the loaded settings
// must be in range with every text terminated, and a save must be what the
// next load finds.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

#include "capture/capture_input.h"
#include "core/crc.h"
#include "core/flash.h"
#include "core/param_store.h"
#include "platform/sim/board_root.h"
#include "platform/byte_order.h"
#include "platform/sim/board_init.h"
#include "platform/sim/sim_flash.h"
#include "tests/fuzz/scratch_dir.h"

namespace {

int g_image = -1;
ParamBlock g_block;

bool setup() {
  static bool done = false;
  if (done)
    return true;
  const std::string& dir = fuzz_scratch_dir("flash");
  if (dir.empty())
    return false;
  const std::string root = dir + "/board";
  if (sim_board_init(root, SimBoardOptions{}) != 0 || board_root_set(root.c_str()) != 0)
    return false;
  sim_flash_install();
  if (mtd_open() != 0)
    return false;
  g_image = ::open((board_root() + "/dev/mtd0").c_str(), O_RDWR | O_CLOEXEC);
  capture_publish_rate(0, 30000);
  param_set_blink_period_ms(0);
  done = g_image >= 0;
  return done;
}

// Writes a correct CRC into every slot whose size word the loader reads.
void fix_crcs(std::vector<uint8_t>& banks) {
  for (size_t off = 0; off + kParamSlotSize <= banks.size(); off += kParamSlotSize) {
    uint8_t* slot = banks.data() + off;
    const uint32_t size = le32_get({slot, 4});
    if (size < 12 || size > kParamSlotSize)
      continue;
    std::vector<uint8_t> copy(slot, slot + size);
    std::memset(copy.data() + 4, 0, 4);
    le32_put({slot + 4, 4}, crc32_mpeg2(copy.data(), static_cast<long>(size)));
  }
}

void check_repaired(const ParamBlock& b) {
  for (const auto& row : param_table()) {
    switch (row.type) {
    case ParamType::Int: {
      const int64_t v = param_read_int(row, b);
      if (v < row.min || v > row.top())
        std::abort();
      break;
    }
    case ParamType::Float: {
      float f;
      std::memcpy(&f, param_field(row, b), sizeof f);
      if (!(f >= static_cast<float>(row.min) && f <= static_cast<float>(row.max)))
        std::abort();
      break;
    }
    case ParamType::Text: {
      const char* text = reinterpret_cast<const char*>(param_field(row, b));
      const size_t n = strnlen(text, row.size);
      if (n >= row.size)
        std::abort();
      if (param_is_path_row(row) && n > 0 && !param_path_component_ok(std::string_view(text, n)))
        std::abort();
      break;
    }
    default:
      break;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || !setup())
    return 0;
  std::vector<uint8_t> banks(2 * kParamBankSize, 0xFF);
  std::memcpy(banks.data(), data + 1, std::min(size - 1, banks.size()));
  if (data[0] & 1)
    fix_crcs(banks);
  if (::pwrite(g_image, banks.data(), banks.size(), kParamBankA) != static_cast<ssize_t>(banks.size()))
    std::abort();
  if (auto flash = sim_flash_get())
    flash->clear_ops();

  init_param(&g_block);
  check_repaired(g_block);
  for (const auto& row : param_table()) {
    char buf[100];
    if (!row.computed())
      param_format_value(row, buf, sizeof buf);
  }
  // A save is what the next load finds.
  if (save_param_block(&g_block) == 0) {
    static ParamBlock again;
    if (get_cur_param_block(&again) != 0 || std::memcmp(&again, &g_block, sizeof again) != 0)
      std::abort();
  }
  return 0;
}
