// Reading what a test left on the host: whole files and little-endian words in them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

// Whether a path exists on the host (a dangling link too).
bool host_exists(const std::string& path);
// The whole content of a host file ("" when it cannot be read).
std::string host_file_text(const std::string& path);
// The whole content of a host file as bytes (empty when it cannot be read).
std::vector<uint8_t> host_file_bytes(const std::string& path);
// The little-endian 32-bit word at byte off of data (which must hold off + 4 bytes).
uint32_t le32_at(const std::string& data, size_t off);
// Equal byte strings; on a difference only the sizes and the first differing
// offset are told (files run to megabytes).
::testing::AssertionResult same_bytes(const std::string& a, const std::string& b);
