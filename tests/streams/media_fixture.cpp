/*
 * Builds one set of real test media per process and offers small file and text helpers. On its
 * first use, the holder runs ffmpeg twice in a new temporary directory, making a 4-second H.264
 * stream and a 4-second ADTS AAC stream. It then splits the video into access units, with one key
 * flag per unit, and the audio into ADTS frames. If either tool is missing, or the directory or
 * either run fails, the media keeps an empty dir and no frames. At exit, the directory is removed
 * unless DVR_KEEP_BOARDS is set.
 */
#include "tests/streams/media_fixture.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <sstream>
#include <string>

#include "tests/support/elementary.h"
#include "tests/support/host_file.h"
#include "tests/support/run_tool.h"

namespace fs = std::filesystem;

namespace {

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
    // dir is set only after both ffmpeg runs succeed, so an empty dir tells callers and the
    // destructor that there is no media.
    media.dir = dir;
    media.video = split_access_units(read_file(dir / "v.h264"), true);
    // video_key lines up index by index with video, one flag per access unit.
    for (const auto& au : media.video)
      media.video_key.push_back(access_unit_is_key(au));
    media.aac = split_adts(read_file(dir / "a.aac"));
  }
  ~MediaHolder() {
    if (!media.dir.empty() && !std::getenv("DVR_KEEP_BOARDS"))
      fs::remove_all(media.dir);
  }
};

}  // namespace

const TestMedia& test_media() {
  // A function-local static is built on the first call, once even across threads, and destroyed at
  // program exit, which is when the directory is removed.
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
    // This keeps the text after the last comma, including any space after it: "a,b, c" gives " c".
    // A line with no comma is kept whole, because npos + 1 wraps to 0.
    out.push_back(line.substr(line.rfind(',') + 1));
  }
  return out;
}
