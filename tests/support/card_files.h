// The simulated card's files as the host sees them, for recording tests.
#pragma once

#include <string>
#include <vector>

// Files of a folder on the card (names, sorted; none when it is missing).
std::vector<std::string> card_dir_files(const std::string& dir);
// The host path of a file in a folder on the card.
std::string card_file_path(const std::string& name, const std::string& dir);
// "YYYYMMDD-" of today on the board's clock, as recordings are named.
std::string card_today_prefix();
