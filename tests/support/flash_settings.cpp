#include "tests/support/flash_settings.h"

#include "core/flash.h"
#include "core/param_store.h"

std::string save_settings_to_flash(const std::vector<std::pair<std::string, std::string>>& settings) {
  if (mtd_open() != 0)
    return "the flash does not open";
  ParamBlock block{};
  init_param(&block);
  std::string problem;
  for (const auto& [name, value] : settings) {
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
