// A simulated output reading memory the program may be writing at the same
// moment (a display buffer, an OSD plane being redrawn): a real output shows
// such a tear too, so the thread sanitizer is told not to count these reads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

void sim_copy_scanned_out(const uint8_t* p, size_t n, std::vector<uint8_t>& out);
