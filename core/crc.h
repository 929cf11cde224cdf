// CRC-32 routines and digests.
#pragma once

#include <cstddef>
#include <cstdint>

// CRC-32/MPEG-2 (poly 0x04C11DB7, MSB first, init 0xFFFFFFFF, no final xor); 0xFFFFFFFF for len <= 0.
uint32_t crc32_mpeg2(const void* data, long len);
// Reflected CRC-32 (zlib's crc32); the callback, when given, runs before every byte whose index is a multiple of
// 4096.
uint32_t crc32_progress(const void* data, long len, void (*progress)());
// SHA-256 (32-byte digest) and HMAC-SHA-256.
void sha256(const void* data, size_t len, uint8_t digest[32]);
void hmac_sha256(const void* data, size_t len, uint8_t digest[32], const void* key, size_t key_len);
