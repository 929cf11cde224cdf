/*
 * Looks at the simulated card's files from the host side: folder listings and file paths are built
 * under the card's host directory, and today's recording name prefix comes from the board's wall
 * clock broken down in local time.
 */
#include "tests/support/card_files.h"

#include <dirent.h>

#include <algorithm>
#include <ctime>

#include "platform/clock.h"
#include "platform/sim/card.h"
#include "record/record_name.h"

std::vector<std::string> card_dir_files(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = opendir((sim_card_host_dir() + "/" + dir).c_str());
  if (!d)
    return names;
  // Entries starting with a dot, "." and ".." among them, are skipped.
  while (dirent* e = readdir(d))
    if (e->d_name[0] != '.')
      names.push_back(e->d_name);
  closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

std::string card_file_path(const std::string& name, const std::string& dir) {
  return sim_card_host_dir() + "/" + dir + "/" + name;
}

std::string card_today_prefix() {
  const time_t now = clock_wall_time();
  struct tm t{};
  localtime_r(&now, &t);
  char p[16];
  recording_date_prefix(p, t);
  return p;
}
