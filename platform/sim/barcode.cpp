// Frame-number barcode: drawing and reading (layout in barcode.h).
#include "platform/sim/barcode.h"

#include <cstring>

namespace {

// The data row has 24 logical cells: a start marker, 16 value bits, a 4-bit check and an end
// marker; the marker row has 24 alternating cells.
constexpr int kCells = 24;
constexpr int kDataRow = 1;
constexpr int kMarkerRow = 2;
constexpr uint8_t kWhite = 235;
constexpr uint8_t kBlack = 16;
// Midway between kBlack and kWhite, since (16 + 235) / 2 is 125.5, so a cell reads white only when
// its mean is nearer white.
constexpr int kThreshold = 126;

// XORs the four nibbles of the value with 0x5, so value 0 gets check 0x5 and not an all-black
// check field.
uint32_t check_nibble(uint32_t v) {
  return ((v >> 12) ^ (v >> 8) ^ (v >> 4) ^ v ^ 0x5) & 0xF;
}

// Whether each logical cell of the data row is white.
void data_cells(uint32_t value, bool cells[kCells]) {
  // Only 16 bits are drawn, so frame 65537 is drawn as 1.
  value &= 0xFFFF;
  cells[0] = true;
  cells[1] = false;
  for (int i = 0; i < 16; i++)
    cells[2 + i] = (value >> (15 - i)) & 1;
  const uint32_t check = check_nibble(value);
  for (int i = 0; i < 4; i++)
    cells[18 + i] = (check >> (3 - i)) & 1;
  cells[22] = false;
  cells[23] = false;
}

bool marker_cell(int c) { return (c & 1) == 0; }

// Cell edges in pixels: cell c spans [x0, x1) and row r spans [y0, y1).
int cell_x(int c, int width) { return int(int64_t(c) * width / kCells); }
// Row r starts at r * 2/27 of the height; at height 270, row 1 spans [20, 40) and row 2 spans [40,
// 60).
int row_y(int r, int height) { return int(int64_t(r) * height * 2 / 27); }

struct LumaView {
  const uint8_t* base;
  int width, height, pitch, xstep, xoff;
  int at(int x, int y) const { return base[size_t(y) * pitch + size_t(x) * xstep + xoff]; }
};

// Mean luma of the middle half of a logical cell, seen through the flips.
int sample(const LumaView& v, int r, int c, bool hm, bool vf) {
  const int x0 = cell_x(c, v.width), x1 = cell_x(c + 1, v.width);
  const int y0 = row_y(r, v.height), y1 = row_y(r + 1, v.height);
  // Averaging only the middle half of the cell keeps edges that were blurred or shifted by scaling
  // or coding from pulling the mean across the threshold.
  const int qx = (x1 - x0) / 4, qy = (y1 - y0) / 4;
  int64_t sum = 0, n = 0;
  for (int y = y0 + qy; y < y1 - qy; y++) {
    const int py = vf ? v.height - 1 - y : y;
    for (int x = x0 + qx; x < x1 - qx; x++) {
      const int px = hm ? v.width - 1 - x : x;
      sum += v.at(px, py);
      n++;
    }
  }
  return n ? int(sum / n) : 0;
}

SimBarcode read_view(const LumaView& v) {
  SimBarcode out;
  // These limits give every cell at least one pixel column and every row at least two pixel lines,
  // so the sampled middle is never empty.
  if (!v.base || v.width < kCells || v.height < 27)
    return out;
  // Tries every mirror/flip combination (bit 0 is left-right, bit 1 is upside down) and keeps the
  // first one that passes the markers, the check and the marker row.
  for (int combo = 0; combo < 4; combo++) {
    const bool hm = combo & 1, vf = combo & 2;
    bool cells[kCells];
    for (int c = 0; c < kCells; c++)
      cells[c] = sample(v, kDataRow, c, hm, vf) > kThreshold;
    if (!cells[0] || cells[1] || cells[22] || cells[23])
      continue;
    uint32_t value = 0, check = 0;
    for (int i = 0; i < 16; i++)
      value = (value << 1) | cells[2 + i];
    for (int i = 0; i < 4; i++)
      check = (check << 1) | cells[18 + i];
    if (check != check_nibble(value))
      continue;
    bool marker_ok = true;
    for (int c = 0; c < kCells && marker_ok; c++)
      marker_ok = (sample(v, kMarkerRow, c, hm, vf) > kThreshold) == marker_cell(c);
    if (!marker_ok)
      continue;
    out.value = int(value);
    out.h_mirrored = hm;
    out.v_flipped = vf;
    return out;
  }
  // No orientation matched, so value stays -1.
  return out;
}

}  // namespace

void sim_barcode_write(uint8_t* luma, int width, int height, int pitch, uint32_t value) {
  if (!luma || width < kCells || height < 27)
    return;
  bool cells[kCells];
  data_cells(value, cells);
  // Draws only the data row and the marker row, leaving the rest of the picture as the caller drew
  // it.
  for (int r = kDataRow; r <= kMarkerRow; r++) {
    for (int y = row_y(r, height); y < row_y(r + 1, height); y++) {
      uint8_t* line = luma + size_t(y) * pitch;
      for (int c = 0; c < kCells; c++) {
        const bool white = r == kDataRow ? cells[c] : marker_cell(c);
        const int x0 = cell_x(c, width), x1 = cell_x(c + 1, width);
        std::memset(line + x0, white ? kWhite : kBlack, size_t(x1 - x0));
      }
    }
  }
}

SimBarcode sim_barcode_read(const uint8_t* luma, int width, int height, int pitch) {
  return read_view(LumaView{luma, width, height, pitch, 1, 0});
}

SimBarcode sim_barcode_read_uyvy(const uint8_t* frame, int width, int height, int pitch) {
  // In UYVY each luma byte is every second byte, starting at byte 1.
  return read_view(LumaView{frame, width, height, pitch, 2, 1});
}
