#include "tests/support/host_file.h"
#include "tests/streams/media_fixture.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <sstream>
#include <string>

#include "tests/support/run_tool.h"

namespace fs = std::filesystem;

namespace {

// Annex B access units: a new unit starts at a parameter set, SEI or
// delimiter once the current unit has a slice, or at a slice that starts a picture.
std::vector<std::vector<uint8_t>> split_access_units(const std::vector<uint8_t>& es) {
  std::vector<size_t> starts;
  for (size_t i = 0; i + 3 <= es.size(); ++i)
    if (es[i] == 0 && es[i + 1] == 0 && es[i + 2] == 1) {
      starts.push_back(i > 0 && es[i - 1] == 0 ? i - 1 : i);
      i += 2;
    }
  std::vector<std::vector<uint8_t>> units;
  std::vector<uint8_t> cur;
  bool has_slice = false;
  for (size_t k = 0; k < starts.size(); ++k) {
    const size_t b = starts[k];
    const size_t e = k + 1 < starts.size() ? starts[k + 1] : es.size();
    const size_t hdr = es[b + 2] == 1 ? b + 3 : b + 4;
    const int type = es[hdr] & 0x1F;
    const bool slice = type == 1 || type == 5;
    if (has_slice && (!slice || (es[hdr + 1] & 0x80))) {
      units.push_back(std::move(cur));
      cur.clear();
      has_slice = false;
    }
    // Every unit starts with a 4-byte start code, as the encoder writes them.
    if (es[b + 2] == 1)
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
    const size_t len = ((es[i + 3] & 3) << 11) | (es[i + 4] << 3) | (es[i + 5] >> 5);
    if (len < 7 || i + len > es.size())
      break;
    frames.emplace_back(es.begin() + long(i), es.begin() + long(i + len));
    i += len;
  }
  return frames;
}

bool has_idr(const std::vector<uint8_t>& au) {
  for (size_t i = 0; i + 4 < au.size(); ++i)
    if (au[i] == 0 && au[i + 1] == 0 && au[i + 2] == 1 && ((au[i + 3] & 0x1F) == 5 || (au[i + 3] & 0x1F) == 7))
      return true;
  return false;
}

struct MediaHolder {
  TestMedia media;
  MediaHolder() {
    if (!tool_available("ffmpeg") || !tool_available("ffprobe"))
      return;
    char tmpl[] = "/tmp/streams_media.XXXXXX";
    if (!mkdtemp(tmpl))
      return;
    const fs::path dir = tmpl;
    const auto run = [](std::vector<std::string> args) {
      args.insert(args.begin(), {"ffmpeg", "-nostdin", "-v", "error", "-y"});
      const ToolResult r = run_tool(args);
      return r.status == 0;
    };
    if (!run({"-f", "lavfi", "-i", "testsrc2=size=320x240:rate=30", "-t", "4", "-c:v", "libx264", "-preset",
              "veryfast", "-bf", "0", "-g", "30", "-pix_fmt", "yuv420p", "-f", "h264", (dir / "v.h264").string()}) ||
        !run({"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=4", "-ac", "2", "-c:a", "aac",
              "-b:a", "128k", "-f", "adts", (dir / "a.aac").string()}))
      return;
    media.dir = dir;
    media.video = split_access_units(read_file(dir / "v.h264"));
    for (const auto& au : media.video)
      media.video_key.push_back(has_idr(au));
    media.aac = split_adts(read_file(dir / "a.aac"));
  }
  ~MediaHolder() {
    if (!media.dir.empty() && !std::getenv("DVR_KEEP_BOARDS"))
      fs::remove_all(media.dir);
  }
};

}  // namespace

const TestMedia& test_media() {
  static MediaHolder holder;
  return holder.media;
}

std::vector<uint8_t> read_file(const fs::path& p) {
  return host_file_bytes(p.string());
}

void write_file(const fs::path& p, const std::vector<uint8_t>& data) {
  std::ofstream f(p, std::ios::binary);
  f.write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
}

std::vector<std::string> framemd5_column(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#')
      continue;
    out.push_back(line.substr(line.rfind(',') + 1));
  }
  return out;
}
