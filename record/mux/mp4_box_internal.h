// The box codec's shared parts. One description table says, for every box
// type this code knows, which fields it holds and in which order; rwBox walks
// that description to read, write or print a box, so each layout exists once.
// Irregular parts (strings, tables, parameter sets, descriptors, sample
// entries) are small body routines named in the same table.
//
// Reading is defensive: a box's end is clamped to its parent's end and to the
// input's end, every entry count is checked against the bytes left in the box
// before anything is allocated, and strings and copies are bounded.
//
// Files: mp4_box_desc.cpp (the field descriptions, body routines and the
// table), mp4_box_tree.cpp (box tree operations), mp4_box.cpp (rwBox, box
// sizes). Private to this folder.
#pragma once

#include <cstdint>

#include "record/mux/mp4_internal.h"

namespace mp4_box {

constexpr int max_depth = 20;

constexpr uint32_t T(const char (&s)[5]) { return mp4_fourcc(s); }

enum FieldKind : uint8_t {
  F_U8,
  F_U16,
  F_U24,
  F_U32,
  F_U64,
  F_VT,     // 32 bits in version 0, 64 in version 1 (stored as u64)
  F_FIXED,  // arg bits of a constant `value`; nothing stored
  F_U32S,   // arg u32 values
  F_U16S,   // arg u16 values
  F_BYTES,  // arg bytes
};

struct FieldDesc {
  const char* name;
  FieldKind kind;
  uint16_t offset;
  uint16_t arg;
  uint32_t value;
};

struct BoxCtx {
  muxer* m;
  Mp4Box* node;
  uint64_t start;
  uint64_t end;  // reader: clamped end of the box; writer: unused
  int depth;     // for the dump
};

using BodyFn = void (*)(BoxCtx& c);

enum : uint8_t {
  A_FULL = 1,
  A_CHILDREN = 2,
  A_VERSION_RULE = 4,
};

struct BoxDesc {
  uint32_t type;
  uint16_t record_size;
  uint8_t attrs;
  const FieldDesc* fields;
  uint8_t field_count;
  BodyFn body;
};


// Entry layout of a table box in the file.
struct TableLayout {
  uint32_t words;      // u32 words per entry in memory (co64: 2 for one u64)
  uint32_t file_bytes;  // bytes per entry in the file
};

inline char printable(uint32_t v) {
  char ch = char(v & 0xFF);
  return (ch >= 32 && ch < 127) ? ch : '.';
}
#define FCC(t) printable((t) >> 24), printable((t) >> 16), printable((t) >> 8), printable(t)

void dump_printf(int depth, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void dump_fields(const BoxCtx& c, const FieldDesc* f, int n);
TableLayout table_layout(uint32_t type);
bool elst_version1(const BoxTable* t);
const BoxDesc* find_desc(uint32_t type);
// The layout of a sample entry under a handler; none when the handler is unknown.
const BoxDesc* sample_entry_desc(uint32_t type, uint32_t handler);
// The handler of the trak that holds a box (from its mdia's hdlr).
uint32_t trak_handler(const Mp4Box* b);
// The description a node is read, written or measured by.
const BoxDesc* node_desc(const Mp4Box* b, bool in_stsd, uint32_t handler);
uint8_t kind_of(const BoxDesc* d, bool in_stsd);
// Writer: picks version 1 when a version-rule field needs 64 bits.
uint8_t writer_version(const BoxDesc* d, const Mp4Box* node);
uint64_t input_end(muxer* m);
// The part of rwBox after the header: fields, body, children (writer).
void rw_content(BoxCtx& c, const BoxDesc* d);
// A scratch writer that only counts bytes.
uint64_t dry_run_size(const Mp4Box* node, const BoxDesc* d, uint32_t handler);
Mp4Box* heap_copy_header(Mp4Box* node);
void free_tables(Mp4Box* b);

}  // namespace mp4_box
