// Splitting elementary streams that ffmpeg made for a test into the units a
// producer would publish: H.264 access units (Annex B) and ADTS AAC frames.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// A new access unit starts at a parameter set, SEI or delimiter once the
// current unit has a slice, or at a slice that starts a picture. With
// four_byte_start_codes, every unit begins with a 4-byte start code, as the
// encoder writes them.
std::vector<std::vector<uint8_t>> split_access_units(const std::vector<uint8_t>& es, bool four_byte_start_codes);
// ADTS frames, up to the first one that is cut short or malformed.
std::vector<std::vector<uint8_t>> split_adts(const std::vector<uint8_t>& es);
// Whether an access unit holds an IDR slice or a sequence parameter set.
bool access_unit_is_key(const std::vector<uint8_t>& au);
