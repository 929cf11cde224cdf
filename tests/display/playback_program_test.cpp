// The whole program plays its splash picture through file playback at start:
// the picture reaches the output, which starts streaming with it, and the
// splash ends. A decoder that fails while a file plays ends that file's
// playback with its message, and the next file plays.
#include <gtest/gtest.h>
#include <png.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/sim/board_settings.h"
#include "platform/sim/barcode.h"
#include "tests/support/card_files.h"
#include "tests/support/codec_test_util.h"
#include "tests/support/flash_settings.h"
#include "tests/support/png_file.h"
#include "tests/support/program.h"
#include "tests/support/run_tool.h"
#include "tests/support/test_board.h"

namespace {

// A 720x480 picture (the default board's composite output takes it) with a
// barcode, as yuv420p.
std::vector<uint8_t> barcode_picture(uint32_t code) {
  const int w = 720, h = 480;
  std::vector<uint8_t> raw(size_t(w) * h * 3 / 2, 128);
  sim_barcode_write(raw.data(), w, h, w, code);
  return raw;
}

// A short H.264 MP4 or a JPEG of barcode pictures, made by ffmpeg into the card's recording folder.
void card_media(TempDir& dir, const std::string& name, uint32_t code, int pictures) {
  std::vector<uint8_t> raw;
  for (int i = 0; i < pictures; i++) {
    const std::vector<uint8_t> one = barcode_picture(code + uint32_t(i));
    raw.insert(raw.end(), one.begin(), one.end());
  }
  ASSERT_TRUE(write_file(dir.file(name + ".yuv"), raw));
  const std::string out = card_file_path(name, "DCIM");
  std::filesystem::create_directories(std::filesystem::path(out).parent_path());
  std::vector<std::string> argv = {"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "rawvideo", "-pix_fmt",
                                   name.ends_with(".jpg") ? "yuvj420p" : "yuv420p", "-s", "720x480", "-r", "30",
                                   "-i", dir.file(name + ".yuv"), "-bitexact"};
  const std::vector<std::string> codec =
      name.ends_with(".jpg") ? std::vector<std::string>{"-frames:v", "1", "-vf", "setsar=1"}
                             : std::vector<std::string>{"-c:v", "libx264", "-preset", "ultrafast", "-g", "10"};
  argv.insert(argv.end(), codec.begin(), codec.end());
  argv.push_back(out);
  const ToolResult r = run_tool(argv);
  ASSERT_EQ(0, r.status) << r.err;
}

// The barcode of a screenshot (-1 none).
int shown_barcode(const std::string& png) {
  PngPixels luma;
  if (!png_read_file(png, PNG_FORMAT_GRAY, luma))
    return -1;
  return sim_barcode_read(luma.pixels.data(), luma.width, luma.height, luma.width).value;
}

}  // namespace

TEST(PlaybackProgram, TheSplashPictureShowsAndEnds) {
  TestBoard tb;
  ASSERT_TRUE(tb.ok());
  // A 720x480 4:2:0 JFIF picture: the default board's composite output takes it.
  TempDir dir;
  const int w = 720, h = 480;
  std::vector<uint8_t> raw(size_t(w) * h * 3 / 2, 128);
  sim_barcode_write(raw.data(), w, h, w, 77);
  ASSERT_TRUE(write_file(dir.file("s.yuv"), raw));
  const std::string splash = tb.host("/usr/html/images/splash.jpg");
  std::filesystem::create_directories(std::filesystem::path(splash).parent_path());
  const ToolResult r = run_tool({"ffmpeg", "-v", "error", "-y", "-f", "rawvideo", "-pix_fmt", "yuvj420p", "-s", "720x480",
                                 "-i", dir.file("s.yuv"), "-frames:v", "1", "-bitexact", "-vf", "setsar=1", splash});
  ASSERT_EQ(0, r.status) << r.err;
  ASSERT_EQ("", save_settings_to_flash({{"DVR.SplashScreenTime", "1"}}));
  ProgramRun run(tb.root());
  ASSERT_TRUE(run.wait_for("main: rendezvous 13")) << run.output();
  ASSERT_TRUE(run.wait_for("output_filename=/usr/html/images/splash.jpg")) << run.output();
  const size_t started = run.output().find("output_filename=/usr/html/images/splash.jpg");
  ASSERT_TRUE(run.wait_for("jpeg frame 0 ", started)) << run.output();
  // The one picture is queued until the output has its three buffers.
  ASSERT_TRUE(run.wait_for("display streamon", started)) << run.output();
  // The splash ends: the reader stops and the display leaves Stream mode.
  ASSERT_TRUE(run.wait_for("playback_jpg: exiting", started)) << run.output();
  ASSERT_TRUE(run.wait_for("decodeMain: exit", started)) << run.output();
  const std::string out = run.output().substr(started);
  EXPECT_EQ(std::string::npos, out.find("IMGDEC1_process failed")) << out;
  EXPECT_EQ(std::string::npos, out.find("display_hd_put failed")) << out;
  run.signal(SIGTERM);
  const int st = run.wait_exit();
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << run.output();
}

// Each decoder call fails once while a file plays: the playback of that file
// ends with the decoder's message and the player stays usable, so the next
// file plays through (its picture on the screen).
TEST(PlaybackProgram, ADecoderFaultEndsOneFileAndTheNextPlays) {
  TestBoard tb;
  ASSERT_TRUE(tb.ok());
  ASSERT_EQ(0, board_setting_set("test_controls", "1"));
  TempDir dir;
  card_media(dir, "clip.mp4", 100, 20);
  card_media(dir, "still.jpg", 777, 1);
  ProgramOptions opt;
  opt.env.push_back("DVR_CODEC_FAULT=viddec_create,viddec_process,imgdec_create,imgdec_process");
  ProgramRun run(tb.root(), opt);
  ASSERT_TRUE(run.wait_for("main: rendezvous 13")) << run.output();
  ASSERT_TRUE(run.wait_for("/media/mmc bsize=")) << run.output();
  // Plays a file until its message or its first shown picture, then stops it.
  const auto play = [&](const std::string& file, const std::string& until) {
    const size_t from = run.output().size();
    EXPECT_EQ("ok", run.ctl("playback /media/mmc/DCIM/" + file));
    EXPECT_TRUE(run.wait_for("output_filename=/media/mmc/DCIM/" + file, from)) << run.output();
    EXPECT_TRUE(run.wait_for(until, from)) << run.output().substr(from);
    return from;
  };
  const auto stop = [&](size_t from) {
    EXPECT_EQ("ok", run.ctl("stream 3 0"));
    EXPECT_TRUE(run.wait_for("decodeMain: exit", from)) << run.output().substr(from);
  };
  struct Step {
    const char* file;
    const char* message;  // the failure's message, "" for a file that plays
  };
  const Step steps[] = {
      {"clip.mp4", "[output_hd] Failed to open video decode algorithm\n"},
      {"clip.mp4", "decode failed 80fe"},
      {"clip.mp4", ""},
      {"still.jpg", "[output_hd] Failed to open image decode algorithm\n"},
      {"still.jpg", "IMGDEC1_process failed 80fe\n"},
      {"still.jpg", ""},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(std::string(s.file) + " " + s.message);
    const bool fails = s.message[0] != '\0';
    const bool jpeg = std::string(s.file).ends_with(".jpg");
    const size_t from = play(s.file, fails ? s.message : jpeg ? "display streamon" : "decodeVideoThread started");
    if (!fails && jpeg) {
      // The picture reaches the screen (and stays while the reader idles at its end).
      int shown = -1;
      for (int i = 0; i < 600 && shown != 777; i++) {
        if (i > 0)
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_EQ("ok", run.ctl("screenshot picture"));
        shown = shown_barcode(tb.host("/sim/picture.png"));
      }
      EXPECT_EQ(777, shown) << run.output().substr(from);
    }
    if (!fails && !jpeg)
      EXPECT_TRUE(run.wait_for(" eof\n", from)) << run.output().substr(from);
    stop(from);
    const std::string out = run.output().substr(from);
    if (!fails) {
      EXPECT_EQ(std::string::npos, out.find("injected failure")) << out;
      EXPECT_EQ(std::string::npos, out.find("decode failed")) << out;
      EXPECT_EQ(std::string::npos, out.find("IMGDEC1_process failed")) << out;
    }
    if (!fails && !jpeg)
      EXPECT_NE(std::string::npos, out.find("decodeVideoThread: ")) << "pictures were decoded\n" << out;
  }
  run.signal(SIGTERM);
  const int st = run.wait_exit();
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << run.output();
}
