// The test tools' cache: an ffmpeg run that makes a file from lavfi sources
// only is made once per build; what depends on a file, failed or spoke on
// its error output is run every time.
#include <cstdlib>
#include <iterator>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "tests/support/codec_test_util.h"
#include "tests/support/run_tool.h"

namespace {

class ToolCache : public testing::Test {
protected:
  void SetUp() override {
    if (!tool_available("ffmpeg"))
      GTEST_SKIP() << "ffmpeg is not installed";
    if (const char* b = std::getenv("DVR_BUILD_DIR"))
      saved_ = b;
    setenv("DVR_BUILD_DIR", dir_.path().c_str(), 1);
  }
  void TearDown() override {
    if (saved_.empty())
      unsetenv("DVR_BUILD_DIR");
    else
      setenv("DVR_BUILD_DIR", saved_.c_str(), 1);
  }
  static std::vector<std::string> make(const std::string& source, const std::string& out) {
    return {"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", source, "-frames:v", "3", "-c:v", "libx264",
            "-pix_fmt", "yuv420p", "-f", "h264", out};
  }
  // Files in the cache (none before its folder is made).
  size_t kept() const {
    std::error_code ec;
    return size_t(std::distance(std::filesystem::directory_iterator(dir_.path() + "/tool-cache", ec),
                                std::filesystem::directory_iterator()));
  }

  TempDir dir_;
  std::string saved_;
};

TEST_F(ToolCache, TheSameArgumentsGetTheKeptFileOthersARun) {
  const std::string a = dir_.file("a.h264"), b = dir_.file("b.h264"), c = dir_.file("c.h264");
  ASSERT_EQ(0, run_tool(make("testsrc=size=64x48:rate=10", a)).status);
  const std::vector<uint8_t> made = read_file(a);
  ASSERT_FALSE(made.empty());
  ASSERT_EQ(1u, kept());

  // The next run with the same arguments copies the kept file: marked here,
  // the mark comes back.
  std::filesystem::path cached;
  for (const auto& e : std::filesystem::directory_iterator(dir_.path() + "/tool-cache"))
    cached = e.path();
  std::vector<uint8_t> marked = made;
  marked.back() ^= 0x5a;
  ASSERT_TRUE(write_file(cached.string(), marked));
  ASSERT_EQ(0, run_tool(make("testsrc=size=64x48:rate=10", b)).status);
  EXPECT_EQ(marked, read_file(b));

  // Other arguments: a run of its own.
  ASSERT_EQ(0, run_tool(make("testsrc=size=64x48:rate=12", c)).status);
  EXPECT_NE(marked, read_file(c));
  EXPECT_EQ(2u, kept());
}

TEST_F(ToolCache, FailedRunsAndRunsThatReadAFileAreNotKept) {
  const ToolResult failed = run_tool(make("nosuchsource=size=64x48", dir_.file("x.h264")));
  EXPECT_NE(0, failed.status);
  EXPECT_FALSE(failed.err.empty());
  EXPECT_EQ(0u, kept());

  const std::string a = dir_.file("a.h264");
  ASSERT_EQ(0, run_tool(make("testsrc=size=64x48:rate=10", a)).status);
  ASSERT_EQ(1u, kept());
  // A file as an input (Annex B to a raw picture): run each time.
  const std::vector<std::string> from_file = {"ffmpeg", "-v", "error", "-y", "-i", a, "-frames:v", "1",
                                              "-f", "rawvideo", dir_.file("a.yuv")};
  ASSERT_EQ(0, run_tool(from_file).status);
  EXPECT_EQ(64u * 48u * 3u / 2u, read_file(dir_.file("a.yuv")).size());
  EXPECT_EQ(1u, kept());
}

}  // namespace
