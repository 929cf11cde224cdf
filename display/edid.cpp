// EDID parser: reads the base block and the CEA-861 extension field by field
// with a bit reader, so every field, reserved ones included, is visited in
// EDID order. Every read is checked against the end of the bytes given: a
// field past the end reads as 0 and marks the parse as overrun.
#include "display/edid.h"

#include <algorithm>
#include <cstdarg>
#include <cstring>

namespace {

// The single parser state shared by every function below. bytes is set only for the duration of
// edid_parse, and pos counts bits, not bytes. While dump is null, every edid_dump_printf call is
// discarded.
struct EdidParser {
  EdidModeList list{};
  std::span<const uint8_t> bytes;
  uint32_t pos = 0;  // bit position from the start of the base block
  bool overrun = false;
  FILE* dump = nullptr;
};
EdidParser g_edid;
std::mutex g_edid_lock;

// 256 bytes cover the base block plus one extension block and bound where extension timings may
// start.
constexpr uint32_t kAllBits = 256 * 8;

// ---- bit reader ----------------------------------------------------------------

uint32_t edid_read_bits(int n) {
  // Reads n bits most significant first, crossing byte boundaries. For example, byte 0xA5 at pos 0
  // read with n=3 gives binary 101 = 5. Past the end each bit is 0, overrun is set, and pos still
  // advances, so callers keep a consistent position.
  uint32_t v = 0;
  for (int i = 0; i < n; i++) {
    const uint32_t byte = g_edid.pos / 8;
    uint32_t bit = 0;
    if (byte < g_edid.bytes.size())
      bit = (g_edid.bytes[byte] >> (7 - g_edid.pos % 8)) & 1u;
    else
      g_edid.overrun = true;
    v = (v << 1) | bit;
    g_edid.pos++;
  }
  return v;
}

uint32_t read_u8() { return edid_read_bits(8); }
uint32_t read_le16() {
  // The low byte is read into its own variable first because the order in which operands of one
  // expression are evaluated is unspecified. Bytes 0x34, 0x12 give 0x1234.
  uint32_t lo = read_u8();
  return lo | (read_u8() << 8);
}
uint32_t read_le32() {
  uint32_t lo = read_le16();
  return lo | (read_le16() << 16);
}
void seek_byte(uint32_t byte) { g_edid.pos = byte * 8; }
uint32_t byte_pos() { return g_edid.pos / 8; }

// The byte at an offset, 0 past the end.
uint8_t byte_at(uint32_t off) { return off < g_edid.bytes.size() ? g_edid.bytes[off] : 0; }

// Returns the value actually read. A mismatch is printed to stdout, not to the dump stream, with
// the byte.bit position where the field started.
uint32_t edid_check_reserved(int n, uint32_t expected) {
  const uint32_t at = g_edid.pos;
  const uint32_t v = edid_read_bits(n);
  if (v != expected)
    std::printf("reserved bits mismatch: 0x%lu != 0x%lu  @%d.%d\n", static_cast<unsigned long>(v),
                static_cast<unsigned long>(expected), int(at / 8), int(at % 8));
  return v;
}

// ---- CEA-861 video codes ----------------------------------------------------------

constexpr uint8_t kI = 1, k169 = 2;
// Indexed by code minus 1. Each entry gives width, height, refresh, flags (bit 0 interlaced, bit 1
// 16:9), a short name and the rate text shown in dumps.
constexpr CeaVideoCode kCeaCodes[64] = {
    {640, 480, 60, 0, "DMT0659", "59.94/60"},          {720, 480, 60, 0, "480p", "59.94/60"},
    {720, 480, 60, k169, "480pH", "59.94/60"},          {1280, 720, 60, k169, "720p", "59.94/60"},
    {1920, 1080, 60, kI | k169, "1080i", "59.94/60"},   {1440, 480, 60, kI, "480i", "59.94/60"},
    {1440, 480, 60, kI | k169, "480iH", "59.94/60"},    {1440, 240, 60, 0, "240p", "59.94/60"},
    {1440, 240, 60, k169, "240pH", "59.94/60"},         {2880, 480, 60, kI, "480i4x", "59.94/60"},
    {2880, 480, 60, kI | k169, "480i4xH", "59.94/60"},  {2880, 240, 60, 0, "240p4x", "59.94/60"},
    {2880, 240, 60, k169, "240p4xH", "59.94/60"},       {1440, 480, 60, 0, "480p2x", "59.94/60"},
    {1440, 480, 60, k169, "480p2xH", "59.94/60"},       {1920, 1080, 60, k169, "1080p", "59.94/60"},
    {720, 576, 50, 0, "576p", "50"},                    {720, 576, 50, k169, "576pH", "50"},
    {1280, 720, 50, k169, "720p50", "50"},              {1920, 1080, 50, kI | k169, "1080i25", "50"},
    {1440, 576, 50, kI, "576i", "50"},                  {1440, 576, 50, kI | k169, "576iH", "50"},
    {1440, 288, 50, 0, "288p", "50"},                   {1440, 288, 50, k169, "288pH", "50"},
    {2880, 576, 50, kI, "576i4x", "50"},                {2880, 576, 50, kI | k169, "576i4xH", "50"},
    {2880, 288, 50, 0, "288p4x", "50"},                 {2880, 288, 50, k169, "288p4xH", "50"},
    {1440, 576, 50, 0, "576p2x", "50"},                 {1440, 576, 50, k169, "576p2xH", "50"},
    {1920, 1080, 50, k169, "1080p50", "50"},            {1920, 1080, 24, k169, "1080p24", "23.98/24"},
    {1920, 1080, 25, k169, "1080p25", "25"},            {1920, 1080, 30, k169, "1080p30", "29.97/30"},
    {2880, 480, 60, 0, "480p4x", "59.94/60"},           {2880, 480, 60, k169, "480p4xH", "59.94/60"},
    {2880, 576, 50, 0, "576p4x", "50"},                 {2880, 576, 50, k169, "576p4xH", "50"},
    {1920, 1080, 50, kI | k169, "1080i25", "50"},       {1920, 1080, 100, kI | k169, "1080i50", "100"},
    {1280, 720, 100, k169, "720p100", "100"},           {720, 576, 100, 0, "576p100", "100"},
    {720, 576, 100, k169, "576p100H", "100"},           {1440, 576, 100, kI, "576i50", "100"},
    {1440, 576, 100, kI | k169, "576i50H", "100"},      {1920, 1080, 120, kI | k169, "1080i60", "119.88/120"},
    {1280, 720, 120, k169, "720p120", "119.88/120"},    {720, 480, 120, 0, "480p119", "119.88/120"},
    {720, 480, 120, k169, "480p119H", "119.88/120"},    {1440, 480, 120, kI, "480i59", "119.88/120"},
    {1440, 480, 120, kI | k169, "480i59H", "119.88/120"}, {720, 576, 200, 0, "576p200", "200"},
    {720, 576, 200, k169, "576p200H", "200"},           {1440, 576, 200, kI, "576i100", "200"},
    {1440, 576, 200, kI | k169, "576i100H", "200"},     {720, 480, 240, 0, "480p239", "239.76/240"},
    {720, 480, 240, k169, "480p239H", "239.76/240"},    {1440, 480, 240, kI, "480i119", "239.76/240"},
    {1440, 480, 240, kI | k169, "480i119H", "239.76/240"}, {1280, 720, 24, k169, "720p24", "23.98/24"},
    {1280, 720, 25, k169, "720p25", "25"},              {1280, 720, 30, k169, "720p30", "29.97/30"},
    {1920, 1080, 120, k169, "1080p120", "119.88/120"},  {1920, 1080, 100, k169, "1080p100", "100"},
};

// ---- base block --------------------------------------------------------------------

void parse_header() {
  static constexpr uint8_t kHeader[8] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
  // Any mismatched header byte clears valid, but parsing goes on so that the rest is still dumped.
  for (uint8_t expected : kHeader)
    if (read_u8() != expected)
      g_edid.list.valid = 0;
}

void parse_vendor() {
  // Bit 15 of the vendor word is reserved; each of the three 5-bit letters is offset by 64, so 1
  // becomes 'A'. id[3] stays 0 as the terminator.
  edid_check_reserved(1, 0);
  char id[4] = {};
  for (int i = 0; i < 3; i++)
    id[i] = char(edid_read_bits(5) + 64);
  edid_dump_printf("eisa id: %s\n", id);
  edid_dump_printf("product code: %x\n", read_le16());
  edid_dump_printf("serial number: %d\n", int(read_le32()));
  edid_dump_printf("week of manufacture: %d\n", int(read_u8()));
  edid_dump_printf("year of manufacture: %d\n", int(read_u8()) + 1990);
  edid_dump_printf("EDID version: %d", int(read_u8()));
  edid_dump_printf(".%d\n", int(read_u8()));
}

void parse_video_input() {
  // Bit 7 of byte 20 selects the digital layout; both branches consume the remaining 7 bits of
  // that byte.
  if (edid_read_bits(1)) {
    static const int kDepth[8] = {0, 6, 8, 10, 12, 14, 16, 0};
    static const char* const kIface[6] = {"undefined", "DVI", "HDMIa", "HDMIb", "MDDI", "DisplayPort"};
    const uint32_t depth = edid_read_bits(3);
    const uint32_t iface = edid_read_bits(4);
    // Depth codes 0 and 7 print 0. Interface codes of 6 or more print as reserved.
    edid_dump_printf("digital input, bit depth: %d%s, interface: %s\n", kDepth[depth], depth == 7 ? " (reserved)" : "",
                     iface < 6 ? kIface[iface] : "reserved");
  } else {
    const uint32_t levels = edid_read_bits(2);
    const uint32_t b2b = edid_read_bits(1), sep = edid_read_bits(1), comp = edid_read_bits(1);
    const uint32_t sog = edid_read_bits(1), serr = edid_read_bits(1);
    edid_dump_printf("analog input, levels: %u, blank-to-black: %u, separate sync: %u, composite sync: %u, "
                     "sync on green: %u, vsync serrated: %u\n",
                     levels, b2b, sep, comp, sog, serr);
  }
}

// Covers bytes 21 to 34. digital comes from byte 20, which the reader has already passed, so the
// caller supplies it.
void parse_display_features(bool digital) {
  const uint32_t hcm = read_u8(), vcm = read_u8();
  edid_dump_printf("maximum image size: %u x %u cm\n", hcm, vcm);
  const uint32_t gamma = read_u8();
  // The stored byte is gamma times 100 minus 100; 120 prints as 2.20.
  edid_dump_printf("gamma: %u.%02u\n", (gamma + 100) / 100, (gamma + 100) % 100);
  const uint32_t standby = edid_read_bits(1), suspend = edid_read_bits(1), off = edid_read_bits(1);
  const uint32_t type = edid_read_bits(2);
  static const char* const kDigital[4] = {"RGB 4:4:4", "RGB 4:4:4 + YCrCb 4:4:4", "RGB 4:4:4 + YCrCb 4:2:2",
                                          "RGB 4:4:4 + YCrCb 4:4:4 + YCrCb 4:2:2"};
  static const char* const kAnalog[4] = {"Monochrome or grayscale", "RGB color", "Non-RGB color", "Undefined"};
  const uint32_t srgb = edid_read_bits(1), preferred = edid_read_bits(1), gtf = edid_read_bits(1);
  edid_dump_printf("DPMS standby: %u suspend: %u active-off: %u\n", standby, suspend, off);
  edid_dump_printf("display type: %s\n", digital ? kDigital[type] : kAnalog[type]);
  edid_dump_printf("sRGB: %u preferred timing: %u GTF: %u\n", srgb, preferred, gtf);
  uint32_t low[8];
  // Bytes 25 and 26 carry the 2 low bits of the eight chromaticity values; the next loop joins
  // each with its high byte from bytes 27 to 34 into a 10-bit value.
  for (uint32_t& l : low)
    l = edid_read_bits(2);
  static const char* const kNames[8] = {"red x", "red y", "green x", "green y", "blue x", "blue y", "white x", "white y"};
  for (int i = 0; i < 8; i++)
    edid_dump_printf("%s: %u\n", kNames[i], (read_u8() << 2) | low[i]);
}

// One established-timing bit: a progressive mode (width 0: only dumped).
struct Established {
  uint16_t w, h;
  uint8_t hz;
  const char* label;
};
// Seventeen bits, bytes 35 and 36 plus the top bit of byte 37; the remaining 7 bits of byte 37 are
// only dumped below.
constexpr Established kEstablished[17] = {
    {720, 400, 70, "720x400 70Hz"},   {720, 400, 88, "720x400 88Hz"},   {640, 480, 60, "640x480 60Hz"},
    {640, 480, 67, "640x480 67Hz"},   {640, 480, 72, "640x480 72Hz"},   {640, 480, 75, "640x480 75Hz"},
    {800, 600, 56, "800x600 56Hz"},   {800, 600, 60, "800x600 60Hz"},   {800, 600, 72, "800x600 72Hz"},
    {800, 600, 75, "800x600 75Hz"},   {832, 624, 75, "832x624 75Hz"},   {0, 0, 0, "1024x768 87Hz(I)"},
    {1024, 768, 60, "1024x768 60Hz"}, {1024, 768, 72, "1024x768 70Hz"}, {1024, 768, 75, "1024x768 75Hz"},
    {1280, 1024, 75, "1280x1024 75Hz"}, {1152, 870, 75, "1152x870 75Hz"},
};

void parse_established() {
  for (const Established& e : kEstablished) {
    const uint32_t bit = edid_read_bits(1);
    edid_dump_printf("%s: %u\n", e.label, bit);
    // Established modes are added as progressive and never at the front.
    if (bit && e.w)
      edid_add_mode(e.w, e.h, e.hz, 0, false);
  }
  uint32_t others[7];
  for (uint32_t& o : others)
    o = edid_read_bits(1);
  edid_dump_printf("others: %u %u %u %u %u %u %u\n", others[0], others[1], others[2], others[3], others[4], others[5],
                   others[6]);
}

// Eight 2-byte entries at bytes 38 to 53; the pair 0x01 0x01 marks an unused slot.
void parse_standard_timings() {
  static const int kAspect[4][2] = {{16, 10}, {4, 3}, {5, 4}, {16, 9}};
  static const char* const kRatio[4] = {"16:10", "4:3", "5:4", "16:9"};
  for (int i = 0; i < 8; i++) {
    const uint32_t b0 = read_u8(), b1 = read_u8();
    if (b0 == 1 && b1 == 1)
      continue;
    // For example, b0=0x81 gives (129+31)*8 = 1280; b1=0x40 gives aspect index 1 (4:3), so h = 960
    // and hz = 0+60 = 60.
    const int w = int(b0 + 31) * 8;
    const int a = int(b1 >> 6);
    const int h = w * kAspect[a][1] / kAspect[a][0];
    const int hz = int(b1 & 0x3F) + 60;
    edid_dump_printf("Mode %d: X resolution: %4dx%d  %s  ", i, w, h, kRatio[a]);
    edid_dump_printf("Vertical frequency: %d\n", hz);
    edid_add_mode(w, h, hz, 0, false);
  }
}

// A detailed timing descriptor at the reader's position (18 bytes). 0 when
// the pixel clock is 0 (not a timing: the reader stands after the clock).
int edid_parse_dtd(int number) {
  // The pixel clock is in units of 10 kHz.
  const uint32_t clock = read_le16();
  if (clock == 0)
    return 0;
  const uint32_t ha_lo = read_u8(), hb_lo = read_u8();
  // Each of these 12-bit values is its low byte plus a nibble from a shared byte. The upper nibble
  // belongs to the first value because bits are read most significant first.
  const uint32_t ha = ha_lo | (edid_read_bits(4) << 8);
  const uint32_t hb = hb_lo | (edid_read_bits(4) << 8);
  const uint32_t va_lo = read_u8(), vb_lo = read_u8();
  const uint32_t va = va_lo | (edid_read_bits(4) << 8);
  const uint32_t vb = vb_lo | (edid_read_bits(4) << 8);
  uint32_t hso = read_u8(), hsw = read_u8();
  // The vertical sync offset and width start as nibbles of byte 10. Byte 11 then adds two high
  // bits to each of the four sync values.
  uint32_t vso = edid_read_bits(4), vsw = edid_read_bits(4);
  hso |= edid_read_bits(2) << 8;
  hsw |= edid_read_bits(2) << 8;
  vso |= edid_read_bits(2) << 4;
  vsw |= edid_read_bits(2) << 4;
  uint32_t hmm = read_u8(), vmm = read_u8();
  hmm |= edid_read_bits(4) << 8;
  vmm |= edid_read_bits(4) << 8;
  const uint32_t hborder = read_u8(), vborder = read_u8();
  // Byte 17 holds the interlace bit, two stereo bits, sync type and detail bits, then the low
  // stereo bit.
  const uint32_t interlaced = edid_read_bits(1), stereo = edid_read_bits(2), sync = edid_read_bits(2);
  const uint32_t detail = edid_read_bits(2), stereo_low = edid_read_bits(1);

  edid_dump_printf("%d: Detailed Timing Descriptor\n", number);
  edid_dump_printf(" Pixel clock: %d kHz\n", int(clock * 10));
  edid_dump_printf("            active blanking sync-offset sync-pulse border\n");
  edid_dump_printf(" horizontal %6u %8u %11u %10u %6u\n", ha, hb, hso, hsw, hborder);
  edid_dump_printf(" vertical   %6u %8u %11u %10u %6u\n", va, vb, vso, vsw, vborder);
  edid_dump_printf(" display size: %u x %u mm\n", hmm, vmm);
  // Computed in 64 bits so that large totals cannot overflow the product.
  const uint64_t total = uint64_t(ha + hb) * (va + vb);
  if (total == 0) {
    edid_dump_printf(" zero totals: not a timing\n");
    // Still returns 1 so that the caller does not reread these bytes as a display descriptor.
    return 1;
  }
  // Rounded to the nearest Hz. For example, clock 14850 with totals 2200 by 1125 (2,475,000) gives
  // 148,500,000 / 2,475,000 = 60.
  const uint64_t refresh = (uint64_t(clock) * 10000 + total / 2) / total;
  edid_dump_printf(" Calculated FPS: %g\n", double(clock) * 10000.0 / double(total));
  edid_dump_printf(" %s, stereo %u%u, sync type %u, sync details %u\n", interlaced ? "interlaced" : "progressive", stereo,
                   stereo_low, sync, detail);
  // Refresh is clamped to 255 to fit the stored byte. Only descriptor 1 is put at the front of the
  // list.
  edid_add_mode(int(ha), int(va), int(std::min<uint64_t>(refresh, 255)), int(interlaced), number == 1);
  return 1;
}

void parse_text_descriptor(int number, const char* label) {
  // Reads up to 13 bytes from the reader's byte position without moving it and stops at the first
  // control byte such as 0x0A. The 14th byte keeps the text terminated.
  char text[14] = {};
  const uint32_t start = byte_pos();
  for (int i = 0; i < 13; i++) {
    const uint8_t c = byte_at(start + uint32_t(i));
    if (c < 32)
      break;
    text[i] = char(c);
  }
  edid_dump_printf("%d: %s: %s\n", number, label, text);
}

void parse_range_limits(uint32_t offsets) {
  // Bits 0 to 3 of the flags byte add 256 to the maximum or minimum vertical and horizontal
  // limits, as wired here.
  const uint32_t vmin = read_u8() + ((offsets & 2) ? 256 : 0);
  const uint32_t vmax = read_u8() + ((offsets & 1) ? 256 : 0);
  const uint32_t hmin = read_u8() + ((offsets & 8) ? 256 : 0);
  const uint32_t hmax = read_u8() + ((offsets & 4) ? 256 : 0);
  const uint32_t clock = read_u8() * 10;
  const uint32_t type = read_u8();
  edid_dump_printf("range limits: vertical %u-%u Hz, horizontal %u-%u kHz, max clock %u MHz, type %u\n", vmin, vmax, hmin,
                   hmax, clock, type);
  // Type 2 is followed by the secondary curve fields; any other type expects 0x0A and six 0x20
  // padding bytes.
  if (type == 2) {
    edid_check_reserved(8, 0);
    const uint32_t start = read_u8() * 2, c = read_u8(), m = read_le16(), k = read_u8(), j = read_u8();
    edid_dump_printf(" secondary GTF: start %u kHz, C %u, M %u, K %u, J %u\n", start, c / 2, m, k, j / 2);
    return;
  }
  edid_check_reserved(8, 0x0A);
  for (int i = 0; i < 6; i++)
    edid_check_reserved(8, 0x20);
}

void parse_descriptor(int number) {
  // Descriptor n starts at 54 + 18*(n-1), that is 54, 72, 90 or 108. Seeking each time keeps one
  // odd descriptor from shifting the next.
  const uint32_t start = 54 + uint32_t(number - 1) * 18;
  seek_byte(start);
  if (edid_parse_dtd(number) != 0)
    return;
  // With a zero clock the reader stands at the descriptor's third byte: a reserved byte, then the
  // tag, then the flags byte.
  edid_check_reserved(8, 0);
  const uint32_t tag = read_u8();
  const uint32_t flags = read_u8();
  switch (tag) {
    case 0xFF: parse_text_descriptor(number, "Monitor serial number"); break;
    case 0xFE: parse_text_descriptor(number, "Unspecified text"); break;
    case 0xFC: parse_text_descriptor(number, "Monitor name"); break;
    case 0xFD: parse_range_limits(flags); break;
    default: edid_dump_printf("%d: Unknown descriptor type 0x%02x\n", number, tag); break;
  }
}

// The checksum verdict of the 128-byte block at first.
void dump_checksum(const char* fmt, uint32_t first) {
  // The sum covers all 128 bytes, including the stored checksum, and the block is correct when its
  // low byte is 0. For example, sum 0x105 with stored 0x20 gives "should be 0x1b".
  unsigned sum = 0;
  for (uint32_t i = 0; i < 128; i++)
    sum += byte_at(first + i);
  const uint8_t stored = byte_at(first + 127);
  if ((sum & 0xFF) == 0) {
    edid_dump_printf(fmt, stored, "correct\n");
    return;
  }
  char verdict[48];
  std::snprintf(verdict, sizeof verdict, "incorrect, should be 0x%02x\n", unsigned(uint8_t(stored - sum)));
  edid_dump_printf(fmt, stored, verdict);
}

void parse_base_block() {
  seek_byte(0);
  parse_header();
  parse_vendor();
  // Byte 20 is read with byte_at before parse_video_input moves the reader past it.
  const bool digital = (byte_at(20) & 0x80) != 0;
  parse_video_input();
  parse_display_features(digital);
  parse_established();
  parse_standard_timings();
  for (int d = 1; d <= 4; d++)
    parse_descriptor(d);
  // Byte 126 holds the extension count, and byte 127 is the checksum.
  seek_byte(126);
  edid_dump_printf("Number of extensions: %d\n", int(read_u8()));
  dump_checksum("Checksum 0x%x, %s", 0);
}

// ---- CEA-861 extension -------------------------------------------------------------

constexpr uint32_t kExt = 128;  // the extension block's first byte

void parse_audio_block(uint32_t len) {
  // Only the first 3-byte short audio descriptor of the block is decoded; parse_data_block skips
  // the rest by seeking to the block end.
  if (len < 3)
    return;
  static const char* const kFormats[16] = {"",    "PCM",   "AC-3", "MPEG1", "MP3", "MPEG2",  "AAC", "DTS",
                                           "ATRAC", "SACD", "DD+", "DTS-HD", "MLP", "DST", "WMA", ""};
  edid_check_reserved(1, 0);
  const uint32_t format = edid_read_bits(4);
  const uint32_t channels = edid_read_bits(3) + 1;
  edid_check_reserved(1, 0);
  const uint32_t rates = edid_read_bits(7);
  edid_dump_printf(" audio: %s, %u channels, rates 0x%02x\n", kFormats[format], channels, rates);
  // Format 1 is followed by a sample-size bit field; every other format is followed by a rate byte
  // in units of 8 kbit/s.
  if (format == 1) {
    edid_check_reserved(5, 0);
    edid_dump_printf(" bits: 24 %u 20 %u 16 %u\n", edid_read_bits(1), edid_read_bits(1), edid_read_bits(1));
  } else {
    edid_dump_printf(" maximum bit rate: %u kbit/s\n", read_u8() * 8);
  }
}

void parse_video_block(uint32_t end) {
  while (byte_pos() < end) {
    const uint32_t b = read_u8();
    // The low 7 bits are the code and bit 7 the native flag. Codes 0 and above 64 have no table
    // entry and print as reserved.
    const int vic = int(b & 0x7F);
    const CeaVideoCode* c = edid_cea_code(vic);
    if (!c) {
      edid_dump_printf(" Reserved\n");
      continue;
    }
    char size[24];
    std::snprintf(size, sizeof size, "%ux%u%c", c->width, c->height, (c->flags & 1) ? 'i' : 'p');
    edid_dump_printf("%2d %-9s %-4s%23s @ %sHz\n", vic, c->name, (c->flags & 2) ? "16:9" : "4:3", size, c->rate);
    edid_dump_printf(" %s %dx%d%c%d \n", b & 0x80 ? "native" : "", c->width, c->height, (c->flags & 1) ? 'i' : 'p',
                     c->refresh);
    edid_add_mode(c->width, c->height, c->refresh, c->flags & 1, false);
  }
}

// Reads one field of n bits when it lies inside the block ending at end; 0 otherwise.
uint32_t field_in(uint32_t end, int n, bool* ok) {
  // Once a field does not fit, ok stays false and every later call returns 0 without moving the
  // reader. The bound compares bit positions, so end is multiplied by 8.
  if (!*ok || g_edid.pos + uint32_t(n) > end * 8) {
    *ok = false;
    return 0;
  }
  return edid_read_bits(n);
}

void parse_vendor_block(uint32_t end) {
  bool ok = true;
  const uint32_t id0 = field_in(end, 8, &ok), id1 = field_in(end, 8, &ok), id2 = field_in(end, 8, &ok);
  edid_dump_printf(" IEEE id: %02x %02x %02x\n", id0, id1, id2);
  uint32_t addr[4];
  for (uint32_t& a : addr)
    a = field_in(end, 4, &ok);
  if (!ok)
    return;
  edid_dump_printf(" physical address: %u.%u.%u.%u\n", addr[0], addr[1], addr[2], addr[3]);
  const uint32_t caps = field_in(end, 5, &ok);
  field_in(end, 2, &ok);
  const uint32_t dual = field_in(end, 1, &ok);
  // The TMDS byte is in units of 5 MHz.
  const uint32_t tmds = field_in(end, 8, &ok) * 5;
  if (ok)
    edid_dump_printf(" capabilities 0x%02x, DVI dual link %u, max TMDS %u MHz\n", caps, dual, tmds);
  const uint32_t latency = field_in(end, 1, &ok), ilatency = field_in(end, 1, &ok);
  field_in(end, 6, &ok);
  if (!ok || !latency)
    return;
  const uint32_t video = field_in(end, 8, &ok), audio = field_in(end, 8, &ok);
  if (ok)
    edid_dump_printf(" latency: video %d ms, audio %d ms\n", (int(video) - 1) * 2, (int(audio) - 1) * 2);
  if (!ilatency)
    return;
  const uint32_t ivideo = field_in(end, 8, &ok), iaudio = field_in(end, 8, &ok);
  if (ok)
    edid_dump_printf(" interlaced latency: video %d ms, audio %d ms\n", (int(ivideo) - 1) * 2, (int(iaudio) - 1) * 2);
}

void parse_data_block(uint32_t area_end) {
  const uint32_t header = read_u8();
  // The top 3 bits are the tag and the low 5 bits the length; header 0x47 is tag 2 (video), 7
  // bytes.
  const uint32_t tag = header >> 5, len = header & 0x1F;
  const uint32_t start = byte_pos();
  // Clipped so that a block claiming more bytes than the area holds cannot run into the timings.
  const uint32_t end = std::min(start + len, area_end);
  edid_dump_printf("tag: %u size: %u\n", tag, len);
  switch (tag) {
    case 1: parse_audio_block(end - start); break;
    case 2: parse_video_block(end); break;
    case 3: parse_vendor_block(end); break;
    case 4:
      if (end - start >= 3) {
        edid_check_reserved(1, 0);
        edid_dump_printf(" speakers: 0x%02x\n", edid_read_bits(7));
        edid_check_reserved(16, 0);
      }
      break;
    default:
      while (byte_pos() < end)
        edid_dump_printf(" Byte 0x%02x\n", read_u8());
      break;
  }
  // Always resumes right after the block, whatever the sub-parser consumed. Because the header
  // byte has been read, every pass advances at least one byte, so the caller's loop ends even on
  // zero lengths.
  seek_byte(end);
}

void parse_extension_dtds(uint32_t d, uint32_t n) {
  seek_byte(kExt + d);
  // 144 bits is one 18-byte timing. The test lets a timing start at byte 237 at the latest, so it
  // ends before the checksum byte 255.
  for (uint32_t i = 0; i < n && g_edid.pos + 144 < kAllBits; i++) {
    edid_dump_printf("dtd_pos=%u\n", byte_pos() - kExt);
    const uint32_t start = byte_pos();
    // A zero clock marks padding, and the loop stops at the first one.
    if (edid_parse_dtd(0) == 0)
      break;
    seek_byte(start + 18);
  }
}

void parse_extension_block() {
  seek_byte(kExt);
  edid_dump_printf("pos %u %u\n", g_edid.pos / 8, g_edid.pos % 8);
  edid_dump_printf("Extension tag: %d\n", int(read_u8()));
  edid_dump_printf("Revision number: %d\n", int(read_u8()));
  // Byte 2 is the offset of the timings inside the extension block. Byte 3 holds four flag bits
  // and, in its low nibble, the timing count.
  const uint32_t d = read_u8();
  edid_dump_printf("DTDs offset: %u\n", d);
  const uint32_t underscan = edid_read_bits(1), audio = edid_read_bits(1);
  const uint32_t y444 = edid_read_bits(1), y422 = edid_read_bits(1);
  const uint32_t n = edid_read_bits(4);
  edid_dump_printf("underscan %u audio %u YCbCr 4:4:4 %u YCbCr 4:2:2 %u\n", underscan, audio, y444, y422);
  edid_dump_printf("Number of DTDs: %u\n", n);
  // Data blocks lie between byte 4 and the timings (never over the checksum byte).
  const uint32_t area_end = kExt + std::min<uint32_t>(d, 127);
  edid_dump_printf("pos %u %u\n", g_edid.pos / 8, g_edid.pos % 8);
  // With d below 4 the area ends before the reader's byte 132, so no data blocks are read.
  while (byte_pos() < area_end)
    parse_data_block(area_end);
  if (d >= 4 && d <= 127)
    parse_extension_dtds(d, n);
  seek_byte(255);
  dump_checksum("Checksum: 0x%x, %s", kExt);
}

}  // namespace

// None of the shown functions take this mutex themselves; it is handed to callers.
std::mutex& edid_lock() { return g_edid_lock; }
EdidModeList& edid_mode_list() { return g_edid.list; }

// Only one extension block (bytes 128 to 255) is read, and only when the count at byte 126 is
// nonzero. The span is dropped at the end, so later reads through the reader see no bytes.
void edid_parse(std::span<const uint8_t> bytes) {
  g_edid.list = EdidModeList{};
  // Starts valid; only a header mismatch clears it.
  g_edid.list.valid = 1;
  g_edid.bytes = bytes;
  g_edid.pos = 0;
  g_edid.overrun = false;
  parse_base_block();
  if (byte_at(126) != 0)
    parse_extension_block();
  g_edid.bytes = {};
}

void edid_add_mode(int width, int height, int refresh, int interlaced, bool front) {
  EdidMode* m = g_edid.list.modes;
  if (front) {
    // For the front, every entry moves down one slot, dropping the last, and slot 0 is emptied.
    // The loop below then fills it, so an equal entry further down stays where it is.
    std::memmove(&m[1], &m[0], sizeof(EdidMode) * (kEdidModeCount - 1));
    m[0] = EdidMode{};
  }
  // Values are narrowed to the stored widths, 16 bits for sizes and 8 bits for refresh and flags.
  const EdidMode want{uint16_t(width), uint16_t(height), uint8_t(refresh), uint8_t(interlaced ? 1 : 0)};
  for (int i = 0; i < kEdidModeCount; i++) {
    const bool equal = m[i].width == want.width && m[i].height == want.height && m[i].refresh == want.refresh &&
                       m[i].flags == want.flags;
    // The first empty slot or an identical entry takes the mode, so duplicates are stored once as
    // long as the used slots stay contiguous.
    if (m[i].width == 0 || equal) {
      m[i] = want;
      return;
    }
  }
  // When no slot is free, the mode is only printed and then dropped.
  std::printf("edid modes list is full: %u %u %u\n", unsigned(width), unsigned(height), unsigned(refresh));
}

// A width, height or refresh of 0 or less, or a negative interlaced value, matches anything. The
// first match in list order wins, so a front-inserted preferred timing comes first. Returns -1
// when nothing matches.
int edid_find_mode(int width, int height, int refresh, int interlaced) {
  const EdidMode* m = g_edid.list.modes;
  for (int i = 0; i < kEdidModeCount; i++) {
    if (width > 0 && m[i].width != width)
      continue;
    if (height > 0 && m[i].height != height)
      continue;
    if (refresh > 0 && m[i].refresh != refresh)
      continue;
    if (interlaced >= 0 && (m[i].flags & 1) != interlaced)
      continue;
    return i;
  }
  return -1;
}

void edid_set_dump(FILE* stream) { g_edid.dump = stream; }

void edid_dump_printf(const char* fmt, ...) {
  if (!g_edid.dump)
    return;
  va_list ap;
  va_start(ap, fmt);
  std::vfprintf(g_edid.dump, fmt, ap);
  va_end(ap);
}

// Maps codes 1 to 64 to table entries and returns null for every other code.
const CeaVideoCode* edid_cea_code(int vic) { return vic >= 1 && vic <= 64 ? &kCeaCodes[vic - 1] : nullptr; }
