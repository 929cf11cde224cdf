// Settings for a program a test boots: the default parameter block with
// some values changed by name, saved in the board's flash as the program
// would save it; and, read back, the settings the program saved last.
#pragma once

#include <string>
#include <utility>
#include <vector>

// The board root must be set. Returns "" or the first problem (a name or a
// value the table refuses, a flash that cannot be written).
std::string save_settings_to_flash(const std::vector<std::pair<std::string, std::string>>& settings);

// The value of a stored setting in the block the board's flash holds now
// (the newest slot whose CRC is good, as the program loads it at boot),
// written as "config.txt" writes it; "<none>" for a name the table lacks or
// a row without a text form. A running program may be writing a newer block
// meanwhile: callers wait for the value they expect.
std::string saved_setting(const std::string& name);
