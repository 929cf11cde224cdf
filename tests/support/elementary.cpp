/*
 * Splits elementary streams made by ffmpeg into units. split_access_units first records every
 * start code position, then groups the NAL units between those positions into access units.
 * split_adts walks ADTS headers by their frame lengths, and access_unit_is_key scans a unit for an
 * IDR slice or an SPS.
 */
#include "tests/support/elementary.h"

std::vector<std::vector<uint8_t>> split_access_units(const std::vector<uint8_t>& es, bool four_byte_start_codes) {
  std::vector<size_t> starts;
  for (size_t i = 0; i + 3 <= es.size(); ++i)
    if (es[i] == 0 && es[i + 1] == 0 && es[i + 2] == 1) {
      // A zero in front makes this a 4-byte code; with i += 2 and the loop's ++i, the search
      // resumes after the 01.
      starts.push_back(i > 0 && es[i - 1] == 0 ? i - 1 : i);
      i += 2;
    }
  std::vector<std::vector<uint8_t>> units;
  std::vector<uint8_t> cur;
  bool has_slice = false;
  for (size_t k = 0; k < starts.size(); ++k) {
    const size_t b = starts[k];
    const size_t e = k + 1 < starts.size() ? starts[k + 1] : es.size();
    // es[b + 2] is 1 for a 3-byte code and 0 for a 4-byte one, putting the NAL header at b + 3 or
    // b + 4.
    const size_t hdr = es[b + 2] == 1 ? b + 3 : b + 4;
    if (hdr >= es.size())
      break;
    const int type = es[hdr] & 0x1F;
    const bool slice = type == 1 || type == 5;
    // Types 1 and 5 are slices. A set top bit in the byte after a slice's header means
    // first_mb_in_slice is 0, which starts a new picture.
    if (has_slice && (!slice || (hdr + 1 < es.size() && (es[hdr + 1] & 0x80)))) {
      units.push_back(std::move(cur));
      cur.clear();
      has_slice = false;
    }
    // Each NAL with a 3-byte code gets a zero in front, so every start code in the output has four
    // bytes.
    if (four_byte_start_codes && es[b + 2] == 1)
      cur.push_back(0);
    cur.insert(cur.end(), es.begin() + long(b), es.begin() + long(e));
    has_slice |= slice;
  }
  if (!cur.empty())
    units.push_back(std::move(cur));
  return units;
}

std::vector<std::vector<uint8_t>> split_adts(const std::vector<uint8_t>& es) {
  std::vector<std::vector<uint8_t>> frames;
  size_t i = 0;
  while (i + 7 <= es.size() && es[i] == 0xFF && (es[i + 1] & 0xF0) == 0xF0) {
    // The 13-bit frame length spans bytes 3 to 5 and includes the 7-byte header, so a value below
    // 7 cannot be a frame.
    const size_t len = ((es[i + 3] & 3u) << 11) | (size_t(es[i + 4]) << 3) | (es[i + 5] >> 5);
    if (len < 7 || i + len > es.size())
      break;
    frames.emplace_back(es.begin() + long(i), es.begin() + long(i + len));
    i += len;
  }
  return frames;
}

bool access_unit_is_key(const std::vector<uint8_t>& au) {
  for (size_t i = 0; i + 4 < au.size(); ++i)
    if (au[i] == 0 && au[i + 1] == 0 && au[i + 2] == 1 && ((au[i + 3] & 0x1F) == 5 || (au[i + 3] & 0x1F) == 7))
      return true;
  return false;
}
