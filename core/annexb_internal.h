// The start-code scan's variants, each as annexb_find_001: the tests hold
// every one this processor runs to a plain scan, and the benchmark times them.
#pragma once

#include <cstdint>
#include <vector>

struct AnnexbScan {
  const char* name;
  uint32_t (*find_001)(const uint8_t* b, uint32_t length, uint32_t from);
};

// Widest first: the first is the one annexb_find_001 runs.
std::vector<AnnexbScan> annexb_scans();
