// The table-driven CRC-32/MPEG-2 that the folding one must agree with (the
// tests run both; on a processor without a carry-less multiply it is the one
// crc32_mpeg2 uses).
#pragma once

#include <cstdint>

uint32_t crc32_mpeg2_tables(const void* data, long len);
