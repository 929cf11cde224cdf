/*
 * Writes and reads settings in the board's flash for tests; each call opens the MTD device, works
 * on a freshly initialised parameter block and closes the device again.
 */
#include "tests/support/flash_settings.h"

#include "core/flash.h"
#include "core/param_store.h"
#include "core/param_table.h"

std::string save_settings_to_flash(const std::vector<std::pair<std::string, std::string>>& settings) {
  if (mtd_open() != 0)
    return "the flash does not open";
  ParamBlock block{};
  init_param(&block);
  std::string problem;
  for (const auto& [name, value] : settings) {
    // A non-null result means the name or value was refused; the first refusal ends the loop and
    // nothing is saved.
    if (param_set_by_text(name.c_str(), value.c_str()) != nullptr) {
      problem = name + " = " + value;
      break;
    }
  }
  if (problem.empty() && save_param_block(&block) != 0)
    problem = "the block was not saved";
  mtd_close();
  return problem;
}

std::string saved_setting(const std::string& name) {
  if (mtd_open() != 0)
    return "<none>";
  static ParamBlock block;  // the store keeps pointing at it
  // Reset before each read so no value from an earlier call remains.
  block = ParamBlock{};
  init_param(&block);
  const ParamEntry* row = param_find(name);
  char value[100];
  const bool ok = row && !row->computed() && param_format_value(*row, value, sizeof value) >= 0;
  mtd_close();
  return ok ? value : "<none>";
}
