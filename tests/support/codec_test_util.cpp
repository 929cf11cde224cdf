/*
 * Supplies material and checks for the codec tests. MovingSource derives every sample from a
 * hashed texture, the frame number and the seed, so a frame number alone reproduces a picture.
 * nv12 serves NV12 pictures through a process-wide, mutex-guarded cache keyed by geometry, seed
 * and frame. The stream helpers split Annex B data and run ffprobe and ffmpeg through run_tool,
 * parsing their text output. The JPEG helpers damage a good file by walking its header segments,
 * and TempDir gives each test a folder.
 */
#include "tests/support/codec_test_util.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <tuple>

#include "tests/support/host_file.h"
#include "tests/support/run_tool.h"
#include "tests/support/test_board.h"

namespace {

// Integer mixer: each input bit affects the whole output, so neighbouring coordinates give
// unrelated values.
uint32_t hash32(uint32_t x) {
  x ^= x >> 16;
  x *= 0x7feb352du;
  x ^= x >> 15;
  x *= 0x846ca68bu;
  x ^= x >> 16;
  return x;
}

}  // namespace

MovingSource::MovingSource(int w, int h, int p, uint32_t s)
    : width(w), height(h), pitch(p), tex_w(w + 512), tex_h(h + 512), seed(s) {
  texture.resize(static_cast<size_t>(tex_w) * tex_h);
  // Smooth blobs plus fine grain: compressible, but not trivially.
  for (int y = 0; y < tex_h; y++)
    for (int x = 0; x < tex_w; x++) {
      // The coarse term is constant over 8x8 blocks and spans 0..127, and the fine term varies per
      // sample over 0..31, so texture samples lie in 40..198.
      const uint32_t coarse = hash32(static_cast<uint32_t>((x / 8) * 7919 + (y / 8) * 104729) ^ seed) & 0x7f;
      const uint32_t fine = hash32(static_cast<uint32_t>(x * 31 + y * 65537) ^ (seed * 3)) & 0x1f;
      texture[static_cast<size_t>(y) * tex_w + x] = static_cast<uint8_t>(40 + coarse + fine);
    }
}

uint8_t MovingSource::luma(int f, int x, int y) const {
  // The white 48x48 box moves 5 samples right per frame modulo width - 48; with width 320 that is
  // 5f mod 272, so at frame 55 it is back at x = 3. Pictures 48 or narrower keep it at x = 0.
  const int bx = (f * 5) % (width > 48 ? width - 48 : 1), by = height / 3;
  if (x >= bx && x < bx + 48 && y >= by && y < by + 48)
    return 235;
  // Sampling at x + 3f and y + f makes the texture move 3 samples left and 1 up per frame.
  const int tx = (x + f * 3) % tex_w, ty = (y + f) % tex_h;
  int v = texture[static_cast<size_t>(ty) * tex_w + tx];
  // A sprinkle of fresh noise.
  const uint32_t n = hash32(static_cast<uint32_t>(x * 2654435761u + y * 40503u + f * 97u) ^ seed);
  // About one sample in 16 gets noise of -8..+7, added before the clamp to 16..235.
  if ((n & 15) == 0)
    v += static_cast<int>((n >> 8) & 15) - 8;
  return static_cast<uint8_t>(std::clamp(v, 16, 235));
}

uint8_t MovingSource::cb(int f, int x, int y) const {
  // A horizontal ramp over 128 levels starting at 64, shifted two samples per frame, so values
  // stay in 64..191; cr below is the same ramp vertically, shifted one row per frame.
  return static_cast<uint8_t>(64 + ((x + 2 * f) * 128 / (width + 1)) % 128);
}

uint8_t MovingSource::cr(int f, int x, int y) const {
  return static_cast<uint8_t>(64 + ((y + f) * 128 / (height + 1)) % 128);
}

namespace {

// Pictures already made, so tests that encode the same source in several
// set-ups (rate modes, profiles) make each picture once. Bounded: past the
// limit pictures are made afresh every time.
struct PictureCache {
  std::mutex mutex;
  std::map<std::tuple<int, int, int, uint32_t, int>, std::vector<uint8_t>> pictures;
  // Payload bytes of the stored pictures, compared with kPictureCacheBytes before each insert.
  size_t bytes = 0;
};
constexpr size_t kPictureCacheBytes = 64u << 20;  // 300 pictures of 320x240 fit twice over

PictureCache& picture_cache() {
  // Built on first use and shared by every MovingSource in the process.
  static PictureCache cache;
  return cache;
}

}  // namespace

void MovingSource::nv12(int f, std::vector<uint8_t>& out) const {
  const auto key = std::make_tuple(width, height, pitch, seed, f);
  PictureCache& cache = picture_cache();
  {
    std::lock_guard<std::mutex> lock(cache.mutex);
    auto it = cache.pictures.find(key);
    if (it != cache.pictures.end()) {
      out = it->second;
      return;
    }
  }
  // The picture is built outside the lock; two threads can build the same one, and emplace keeps
  // and counts only the first.
  make_nv12(f, out);
  std::lock_guard<std::mutex> lock(cache.mutex);
  // Past the budget the picture is not stored, so later calls for it build it again.
  if (cache.bytes + out.size() <= kPictureCacheBytes && cache.pictures.emplace(key, out).second)
    cache.bytes += out.size();
}

void MovingSource::make_nv12(int f, std::vector<uint8_t>& out) const {
  // The chroma plane follows the luma and is pitch x height / 2 with Cb and Cr interleaved; bytes
  // past width stay 0.
  out.assign(static_cast<size_t>(pitch) * height * 3 / 2, 0);
  for (int y = 0; y < height; y++)
    for (int x = 0; x < width; x++)
      out[static_cast<size_t>(y) * pitch + x] = luma(f, x, y);
  uint8_t* c = out.data() + static_cast<size_t>(pitch) * height;
  for (int y = 0; y < height / 2; y++)
    for (int x = 0; x < width / 2; x++) {
      // Each chroma pair takes the values at the top-left sample of its 2x2 block.
      c[static_cast<size_t>(y) * pitch + 2 * x] = cb(f, 2 * x, 2 * y);
      c[static_cast<size_t>(y) * pitch + 2 * x + 1] = cr(f, 2 * x, 2 * y);
    }
}

void MovingSource::uyvy(int f, std::vector<uint8_t>& out) const {
  out.assign(static_cast<size_t>(pitch) * height, 0);
  for (int y = 0; y < height; y++)
    for (int x = 0; x < width; x += 2) {
      uint8_t* p = out.data() + static_cast<size_t>(y) * pitch + 2 * x;
      // Each 4-byte group holds two pixels that share the Cb and Cr of the even x.
      p[0] = cb(f, x, y);
      p[1] = luma(f, x, y);
      p[2] = cr(f, x, y);
      p[3] = luma(f, x + 1, y);
    }
}

TempDir::TempDir() {
  // A folder from test_keep_dir is used as it is; otherwise mkdtemp makes one under the system
  // temp directory, and path_ stays empty when that fails.
  path_ = test_keep_dir();
  if (!path_.empty())
    return;
  std::string tmpl = std::filesystem::temp_directory_path().string() + "/codec-XXXXXX";
  if (mkdtemp(tmpl.data()) != nullptr)
    path_ = tmpl;
}

TempDir::~TempDir() {
  // Removal is skipped when DVR_KEEP_BOARDS is set to anything non-empty, or when there is no
  // folder.
  const char* keep = std::getenv("DVR_KEEP_BOARDS");
  if ((keep == nullptr || *keep == '\0') && !path_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
}

std::vector<Nal> annexb_split(const uint8_t* d, size_t n) {
  std::vector<Nal> nals;
  size_t i = 0;
  while (i + 3 <= n) {
    if (d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1) {
      // A zero just before 00 00 01 makes this a 4-byte start code, and the previous unit ends
      // where this start code begins.
      const bool four = i > 0 && d[i - 1] == 0;
      const size_t start = four ? i - 1 : i;
      if (!nals.empty())
        nals.back().size = start - nals.back().offset;
      // The type is the low five bits of the byte after the start code, or -1 when the data ends
      // there; size is set once the next start code or the end of the data is found.
      nals.push_back(Nal{start, four ? 4 : 3, i + 3 < n ? d[i + 3] & 0x1f : -1, 0});
      i += 3;
    } else {
      i++;
    }
  }
  if (!nals.empty())
    nals.back().size = n - nals.back().offset;
  return nals;
}

bool write_file(const std::string& path, const std::vector<uint8_t>& data) {
  std::ofstream f(path, std::ios::binary);
  f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  return f.good();
}

std::vector<uint8_t> read_file(const std::string& path) {
  return host_file_bytes(path);
}

std::string ffprobe_stream(const std::string& path, const std::string& entries) {
  return run_tool({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries", "stream=" + entries, "-of",
                   "default=nw=1", path})
      .out;
}

std::string kv(const std::string& text, const std::string& key) {
  const std::string k = key + "=";
  size_t pos = 0;
  while ((pos = text.find(k, pos)) != std::string::npos) {
    // Only matches at the start of a line count, so the key "width" does not match inside
    // "coded_width=".
    if (pos == 0 || text[pos - 1] == '\n') {
      const size_t end = text.find('\n', pos);
      return text.substr(pos + k.size(), end == std::string::npos ? std::string::npos : end - pos - k.size());
    }
    pos += k.size();
  }
  return "";
}

std::string ffmpeg_decode_errors(const std::string& path, const std::string& format) {
  const ToolResult r = run_tool({"ffmpeg", "-nostdin", "-v", "error", "-f", format, "-i", path, "-f", "null", "-"});
  std::string out = r.out + r.err;
  // A failing run with no output still returns text, so an empty result means a clean decode.
  if (r.status != 0 && out.empty())
    out = "ffmpeg exit status " + std::to_string(r.status);
  return out;
}

bool ffmpeg_qp_range(const std::string& path, int* lowest, int* highest) {
  const ToolResult r =
      run_tool({"ffmpeg", "-nostdin", "-threads", "1", "-debug", "qp", "-f", "h264", "-i", path, "-f", "null", "-"});
  const std::string out = r.out + r.err;
  *lowest = 99;
  *highest = -1;
  bool in_frame = false;
  size_t pos = 0;
  while (pos < out.size()) {
    size_t end = out.find('\n', pos);
    if (end == std::string::npos)
      end = out.size();
    const std::string line = out.substr(pos, end - pos);
    pos = end + 1;
    const size_t tag = line.find("] ");
    // A line that is not from the h264 decoder's log ends the current table.
    if (line.rfind("[h264 @", 0) != 0 || tag == std::string::npos) {
      in_frame = false;
      continue;
    }
    const std::string body = line.substr(tag + 2);
    if (body.rfind("New frame", 0) == 0) {
      in_frame = true;
      continue;
    }
    // Table rows hold two-character fields of digits and spaces, and any other line ends the
    // table; for example, the body "2630 8" gives 26, 30 and 8.
    if (!in_frame || body.size() % 2 != 0 || body.find_first_not_of("0123456789 ") != std::string::npos) {
      in_frame = false;
      continue;
    }
    for (size_t i = 0; i + 1 < body.size(); i += 2) {
      const int qp = std::atoi(body.substr(i, 2).c_str());
      *lowest = std::min(*lowest, qp);
      *highest = std::max(*highest, qp);
    }
  }
  return *highest >= 0;
}

namespace {

// The offset of the header segment FF code, walking the segments from the
// start of image to the first scan; npos when it is not among them.
size_t jpeg_marker(const std::vector<uint8_t>& jpeg, uint8_t code) {
  // Segments after the 2-byte start-of-image marker are walked by their big-endian length, which
  // excludes the FF code pair (hence 2 +). The walk stops at a byte that is not FF or at the start
  // of scan.
  for (size_t i = 2; i + 3 < jpeg.size() && jpeg[i] == 0xFF;) {
    if (jpeg[i + 1] == code)
      return i;
    if (jpeg[i + 1] == 0xDA)
      break;
    i += 2 + (size_t(jpeg[i + 2]) << 8 | jpeg[i + 3]);
  }
  return std::string::npos;
}

}  // namespace

std::vector<uint8_t> jpeg_cut_before_scan(const std::vector<uint8_t>& jpeg) {
  const size_t sos = jpeg_marker(jpeg, 0xDA);
  return sos == std::string::npos ? std::vector<uint8_t>{} : std::vector<uint8_t>(jpeg.begin(), jpeg.begin() + long(sos));
}

std::vector<uint8_t> jpeg_declaring_size(const std::vector<uint8_t>& jpeg, int width, int height) {
  // FF C0, length (2), precision (1), height (2), width (2).
  const size_t sof = jpeg_marker(jpeg, 0xC0);
  // The marker and the 9 bytes up to the end of the width field must all be present.
  if (sof == std::string::npos || sof + 9 > jpeg.size())
    return {};
  std::vector<uint8_t> out = jpeg;
  // Height and width are big-endian, and every other byte of the copy is left as it was.
  out[sof + 5] = uint8_t(height >> 8);
  out[sof + 6] = uint8_t(height);
  out[sof + 7] = uint8_t(width >> 8);
  out[sof + 8] = uint8_t(width);
  return out;
}
