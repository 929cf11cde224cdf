// Mount points of the simulated drives (the SD card, the USB drives and the
// update drive's loop device).
#pragma once

#include <string>

// Makes the mount point (a logical path) show the logical folder. 0 or an
// errno value.
int sim_cover_point(const std::string& point, const char* folder);
// Gives the mount point back what it held before it was covered.
void sim_uncover_point(const std::string& point);
// A logical path without repeated or trailing slashes.
std::string sim_tidy_path(const std::string& p);
