// Settings for a program a test boots: the default parameter block with
// some values changed by name, saved in the board's flash as the program
// would save it.
#pragma once

#include <string>
#include <utility>
#include <vector>

// The board root must be set. Returns "" or the first problem (a name or a
// value the table refuses, a flash that cannot be written).
std::string save_settings_to_flash(const std::vector<std::pair<std::string, std::string>>& settings);
