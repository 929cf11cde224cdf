// Real media for the streams' container tests, made by ffmpeg at test time:
// 4 s of 320x240 H.264 at 30 frames per second (no B-frames, a key frame
// every second) split into access units, and 4 s of stereo AAC at 48 kHz
// split into ADTS frames.
#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

struct TestMedia {
  std::filesystem::path dir;  // empty when ffmpeg is missing
  std::vector<std::vector<uint8_t>> video;
  std::vector<bool> video_key;
  std::vector<std::vector<uint8_t>> aac;
};

// Made once per test program; removed at exit unless DVR_KEEP_BOARDS is set.
const TestMedia& test_media();

std::vector<uint8_t> read_file(const std::filesystem::path& p);
void write_file(const std::filesystem::path& p, const std::vector<uint8_t>& data);
// The last column of ffmpeg's framemd5 output.
std::vector<std::string> framemd5_column(const std::string& text);
