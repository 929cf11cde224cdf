/*
 * Builds the image fixtures once per process by running make_images.py into a kept directory or a
 * fresh temporary one, then serves each fixture's bytes by name and defines the pixel pattern they
 * encode.
 */
#include "tests/burnin/image_fixtures.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "tests/support/host_file.h"
#include "tests/support/run_tool.h"
#include "tests/support/test_board.h"

namespace {

std::string source_dir() {
  if (const char* s = std::getenv("DVR_SOURCE_DIR"))
    return s;
  return DVR_SOURCE_DIR_DEFAULT;
}

// A temporary folder is removed when the test program ends.
struct FixtureDir {
  std::string path;
  bool temporary = false;
  ~FixtureDir() {
    if (temporary && !path.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(path, ec);
    }
  }
};

// With no kept directory, mkdtemp creates one that is marked temporary so FixtureDir's destructor
// removes it; any failure returns "", leaving every fixture empty.
std::string make_fixtures(FixtureDir& fd) {
  std::string dir = test_keep_dir();
  if (dir.empty()) {
    const char* tmp = std::getenv("TMPDIR");
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/dvr-images-XXXXXX";
    if (!mkdtemp(tmpl.data()))
      return "";
    dir = tmpl;
    fd.temporary = true;
  }
  fd.path = dir;
  const ToolResult r = run_tool({"/usr/bin/python3", source_dir() + "/tests/burnin/make_images.py", dir});
  if (r.status != 0) {
    ADD_FAILURE() << "make_images.py failed: " << r.err;
    return "";
  }
  return dir;
}

}  // namespace

std::vector<uint8_t> image_fixture(const std::string& name) {
  static std::once_flag once;
  static FixtureDir fd;
  static std::string dir;
  // call_once runs the script only once even under concurrent callers, and a failed run is never
  // retried.
  std::call_once(once, [] { dir = make_fixtures(fd); });
  std::vector<uint8_t> bytes = dir.empty() ? std::vector<uint8_t>{} : host_file_bytes(dir + "/" + name);
  EXPECT_FALSE(bytes.empty()) << "fixture " << name;
  return bytes;
}

FixturePixel fixture_pixel(int x, int y) {
  // Alpha cycles through six values along x + 2y, e.g. (1, 1) gives index 3, alpha 128; colour
  // channels wrap modulo 256.
  static const uint8_t kAlpha[6] = {0, 255, 17, 128, 250, 1};
  return {uint8_t(x * 37 + y * 11), uint8_t(x * 5 + y * 71 + 3), uint8_t((x * 13) ^ (y * 29)),
          kAlpha[(x + 2 * y) % 6]};
}
