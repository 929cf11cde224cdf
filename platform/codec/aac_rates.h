// The sampling-frequency table of MPEG-4 audio (ISO/IEC 14496-3): the index
// that ADTS headers and AudioSpecificConfig carry.
#pragma once

#include <cstdint>

constexpr int32_t kAacRates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                 22050, 16000, 12000, 11025, 8000,  7350};
constexpr int kAacRateCount = int(sizeof kAacRates / sizeof kAacRates[0]);

// The index of a rate; kAacRateCount (the table's end) when it is not listed.
constexpr int aac_rate_index(int32_t rate) {
  for (int i = 0; i < kAacRateCount; ++i)
    if (kAacRates[i] == rate)
      return i;
  return kAacRateCount;
}

// The rate of an index; 0 past the table.
constexpr int32_t aac_rate_of(int index) { return index >= 0 && index < kAacRateCount ? kAacRates[index] : 0; }
