// The sink's EDID: the parser that turns the 128-byte base block and its
// CEA-861 extension into the list of modes the sink accepts, the lookup used
// by the output standard choice, and a readable dump of every field.
//
// The list is display-wide. The display thread parses into it, the menus
// list it: both hold edid_lock() around their use.
#pragma once

#include <cstdint>
#include <cstdio>
#include <mutex>
#include <span>

constexpr int kEdidModeCount = 64;
constexpr size_t kEdidSize = 256;

struct EdidMode {
  uint16_t width;
  uint16_t height;   // per field for an interlaced detailed timing
  uint8_t refresh;   // Hz (the field rate for interlaced modes)
  uint8_t flags;     // bit 0 interlaced
};

struct EdidModeList {
  EdidMode modes[kEdidModeCount];  // an entry with width 0 is free
  uint8_t valid;                   // the header was right (parsing fills the list either way)
};

// Guards the mode list (and the EDID bytes its users keep beside it).
std::mutex& edid_lock();
// The list as it is (callers hold edid_lock()).
EdidModeList& edid_mode_list();

// Clears the list, sets it valid and parses both blocks. Every read stays
// inside bytes: a shorter input reads as zeros past its end.
void edid_parse(std::span<const uint8_t> bytes);
// Adds a mode (an equal entry is rewritten in place; front moves the others down).
void edid_add_mode(int width, int height, int refresh, int interlaced, bool front);
// The first entry matching every criterion given (width, height, refresh above
// 0; interlaced 0 or more); -1 when none. Free entries are not skipped.
int edid_find_mode(int width, int height, int refresh, int interlaced);

// Where the dump of edid_parse goes; nullptr (the default) for nowhere.
void edid_set_dump(FILE* stream);
void edid_dump_printf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// The CEA-861 video identification codes 1 to 64.
struct CeaVideoCode {
  uint16_t width;    // transmitted width (pixel-repeated formats: 1440 or 2880)
  uint16_t height;   // frame height
  uint8_t refresh;   // nominal Hz; the field rate for interlaced codes
  uint8_t flags;     // bit 0 interlaced, bit 1 16:9
  const char* name;  // short name used in the dump text
  const char* rate;  // rate text of the dump ("59.94/60")
};
// The code's entry, nullptr outside 1..64.
const CeaVideoCode* edid_cea_code(int vic);
