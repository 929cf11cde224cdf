// Helpers of the codec and encoder tests: synthetic pictures, a temporary folder, Annex B
// splitting and the independent tools (ffprobe, ffmpeg, djpeg).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// A moving picture: a random texture sliding sideways and down, a bright box
// crossing it, and a little fresh noise in every picture, so motion search and
// rate control both have work.
struct MovingSource {
  MovingSource(int width, int height, int pitch, uint32_t seed = 1);
  // Fills an NV12 picture (luma pitch x height, then chroma pitch x height / 2).
  // Pictures are made once per process and copied from then on.
  void nv12(int frame, std::vector<uint8_t>& out) const;
  void make_nv12(int frame, std::vector<uint8_t>& out) const;
  // Fills a UYVY picture (pitch bytes per row).
  void uyvy(int frame, std::vector<uint8_t>& out) const;
  // Studio-range sample values at one point.
  uint8_t luma(int frame, int x, int y) const;
  uint8_t cb(int frame, int x, int y) const;
  uint8_t cr(int frame, int x, int y) const;

  int width, height, pitch;
  int tex_w, tex_h;
  std::vector<uint8_t> texture;
  uint32_t seed;
};

// A fresh folder for one test's files (kept when DVR_KEEP_BOARDS is set).
class TempDir {
public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
  std::string path_;
};

struct Nal {
  size_t offset;      // of the start code
  int start_code;     // 3 or 4
  int type;           // nal_unit_type
  size_t size;        // with the start code
};
// Splits an Annex B stream at its start codes.
std::vector<Nal> annexb_split(const uint8_t* data, size_t size);
inline std::vector<Nal> annexb_split(const std::vector<uint8_t>& s) { return annexb_split(s.data(), s.size()); }

bool write_file(const std::string& path, const std::vector<uint8_t>& data);
std::vector<uint8_t> read_file(const std::string& path);

// ffprobe's view of the first video stream: key=value lines.
std::string ffprobe_stream(const std::string& path, const std::string& entries);
// The value of one key in ffprobe's key=value output, "" when absent.
std::string kv(const std::string& text, const std::string& key);
// What "ffmpeg -v error -i FILE -f null -" prints (empty for a clean stream).
std::string ffmpeg_decode_errors(const std::string& path, const std::string& format = "h264");

// Lowest and highest macroblock quantiser of a stream as ffmpeg's decoder
// reports them (-debug qp). false when ffmpeg printed none.
bool ffmpeg_qp_range(const std::string& path, int* lowest, int* highest);

// JPEGs that do not decode, made from a good baseline one: its headers alone,
// cut where the first scan begins (FF DA); and the whole file with its frame
// header (SOF0) declaring another size. Empty when the marker is not there.
std::vector<uint8_t> jpeg_cut_before_scan(const std::vector<uint8_t>& jpeg);
std::vector<uint8_t> jpeg_declaring_size(const std::vector<uint8_t>& jpeg, int width, int height);
