// The parameter table: names the fields of the ParamBlock for the text
// interfaces ("config.txt", setting by name). Each row gives a dotted name,
// the field's offset and size (or, for computed rows, an index), its type,
// its range or text conversion and the change group that tells the apply
// step what to restart.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "core/param_block.h"

enum class ParamType : uint32_t {
  Text = 0,      // NUL-terminated inside size bytes
  Int = 1,       // little-endian, size 1, 2 or 4; a negative min makes the row signed
  Byte = 2,      // one byte converted by the row's formatter and parser
  Computed = 3,  // no storage; the conversions work on the index
  Float = 4,     // single precision with range (no row uses it)
};

// Change groups: 1 to 14 restart the stream with that id.
enum ParamGroup : uint32_t {
  kGroupNone = 0,
  kGroupSerial = 15,
  kGroupDisplay = 23,
  kGroupCapture = 24,
  kGroupDisplayOsd = 26,
  kGroupVideo1Osd = 27,
  kGroupVideo0Osd = 28,
};

struct ParamEntry;
// Value to text: characters written (as snprintf counts them, cut to size), or -1.
using ParamFormatter = int (*)(char* buf, size_t size, const ParamEntry& row, const ParamBlock& block);
// Text to value: null on success or an error text. live is false while the
// settings are only being checked: the parser then touches nothing outside
// the block.
using ParamParser = const char* (*)(std::string_view text, const ParamEntry& row, ParamBlock& block, bool live);

struct ParamEntry {
  const char* name;
  ParamType type;
  uint32_t group;
  int64_t min;
  int64_t max;
  int64_t step;
  uint32_t size;    // bytes in the block; 0 for computed rows
  uint32_t offset;  // byte offset, or the index of a computed row
  ParamFormatter formatter;
  ParamParser parser;
  // When set, the row's largest value is what this gives (a range that
  // comes from registrations), not max.
  int64_t (*max_of)() = nullptr;

  bool is_signed() const { return min < 0; }
  int64_t top() const { return max_of ? max_of() : max; }
  bool computed() const { return type == ParamType::Computed; }
};

constexpr size_t kParamRowCount = 193;

// The rows in table order.
std::span<const ParamEntry> param_table();
// The first row whose name equals name ignoring case, or nullptr.
const ParamEntry* param_find(std::string_view name);
// The name of row n, or nullptr.
const char* param_name_by_number(size_t n);
// Whether a named row is computed (false for an unknown name).
bool param_is_computed(std::string_view name);
// The range of a named row: 0, or -1 for an unknown name.
int param_get_range(std::string_view name, int64_t* min, int64_t* max, int64_t* step);
// Selectable resolution names: all of them (channel < 0) or the first ten of
// the NTSC or PAL list for a channel, chosen by "Capture.Standard" 6.
std::span<const char* const> param_resolution_names(int channel, const ParamBlock& block);

// Field access by row (integers little-endian by size, sign-extended for signed rows).
int64_t param_read_int(const ParamEntry& row, const ParamBlock& block);
void param_write_int(const ParamEntry& row, ParamBlock& block, int64_t value);
uint8_t* param_field(const ParamEntry& row, ParamBlock& block);
const uint8_t* param_field(const ParamEntry& row, const ParamBlock& block);

// Whether a text row holds a single path component (no '/', not "." or "..",
// no control characters); such rows refuse anything else.
bool param_is_path_row(const ParamEntry& row);
bool param_path_component_ok(std::string_view text);
