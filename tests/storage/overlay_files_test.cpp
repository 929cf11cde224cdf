// The secondary overlay files on the simulated drives: where Save writes,
// that Load reads the file back from wherever Save put it, the reload of a
// newly mounted drive, and files that must not be taken.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "capture/capture_mode.h"
#include "core/board.h"
#include "core/param_store.h"
#include "platform/sim/card.h"
#include "record/filesys.h"
#include "tests/storage/drives_fixture.h"
#include "ui/secondary_overlay.h"
#include "ui/ui_state.h"
#include "ui/ui_storage.h"

namespace {

class OverlayFilesTest : public DrivesTest {
 protected:
  void SetUp() override {
    // Every overlay starts at font 2, background 0, position 150,100, so an untouched overlay
    // saves with the header "#ovl 2 0 150 100".
    DrivesTest::SetUp();
    init_param(&board.params);
    secondary_overlays_reset();
    capture_publish_input(1920, 1080, 0, 30000, CaptureTimings{});
    for (SecondaryOverlay& o : ui_layout().overlays) {
      o.font = 2;
      o.background = 0;
      o.x = 150;
      o.y = 100;
    }
  }
  void TearDown() override {
    secondary_overlays_reset();
    capture_input_reset();
    DrivesTest::TearDown();
  }

  static std::string top(int source, const std::string& name) {
    return sim_drive_host_dir(drive_of_source(source)) + "/" + name;
  }
  // Writes at the drive's top level, where the overlay files live, not in DCIM, then rescans the
  // drive so it sees the file.
  static void write_top(int source, const std::string& name, const std::string& data) {
    std::ofstream(top(source, name), std::ios::binary | std::ios::trunc) << data;
    sim_drive_rescan(drive_of_source(source));
  }
  static std::string read_top(int source, const std::string& name) {
    std::ifstream f(top(source, name), std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  // Pulls the drives of the sources not kept and lets the tick unmount them.
  void keep_only(std::initializer_list<int> kept) {
    for (int source : {kSourceInternal, kSourceExternal, kSourceSdCard}) {
      if (std::find(kept.begin(), kept.end(), source) == kept.end())
        ASSERT_EQ(0, sim_drive_remove(drive_of_source(source)));
    }
    for (int i = 0; i < 3; ++i)
      tick();
    for (int source : {kSourceInternal, kSourceExternal, kSourceSdCard})
      ASSERT_EQ(filesys_is_mounted(source) != 0, std::find(kept.begin(), kept.end(), source) != kept.end())
          << "source " << source;
  }
  // Each line is copied with its terminating NUL. For example, {"a", ""} packs to 'a', NUL, NUL,
  // so an empty line survives.
  static std::vector<char> packed(std::initializer_list<const char*> lines) {
    std::vector<char> out;
    for (const char* l : lines)
      out.insert(out.end(), l, l + std::strlen(l) + 1);
    return out;
  }
};

// Save writes where Load looks first: a file saved with any one drive is read back from it.
TEST_F(OverlayFilesTest, SaveThenLoadBackOnEachSingleDrive) {
  const struct {
    int source;
    const char* what;
  } kCases[] = {{kSourceSdCard, "only the SD card"}, {kSourceInternal, "only the internal drive"},
                {kSourceExternal, "only the external drive"}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    // Each case needs all three drives mounted again. TearDown ends the case, and the SetUp after
    // the loop leaves a set-up fixture for the framework's own TearDown.
    SetUp();  // all three drives again
    keep_only({c.source});
    // Overlay numbers start at 1 and the layout array at 0, so overlay 3 is overlays[2].
    ui_layout().overlays[2].font = 3;
    ui_layout().overlays[2].background = 6;
    ui_layout().overlays[2].x = 640;
    ui_layout().overlays[2].y = 360;
    secondary_overlay_set_text(3, packed({"first line", "", "third"}));
    ASSERT_EQ(c.source, save_overlay(3));
    // The header holds font, background, x and y. Then each line follows, ended by CR LF, with the
    // empty middle line kept.
    EXPECT_EQ("#ovl 3 6 640 360\r\nfirst line\r\n\r\nthird\r\n", read_top(c.source, "extra.txt"));
    EXPECT_EQ(0, writers(c.source)) << "the writer is released";

    // Text, font and x are changed before the load so the assertions show they were restored from
    // the file.
    secondary_overlay_set_text(3, {});
    ui_layout().overlays[2].font = 1;
    ui_layout().overlays[2].x = 0;
    ASSERT_EQ(0, read_overlay_file(3));
    EXPECT_EQ(packed({"first line", "", "third"}), secondary_overlay_text(3));
    EXPECT_EQ(3, ui_layout().overlays[2].font.load());
    EXPECT_EQ(640, ui_layout().overlays[2].x.load());
    EXPECT_EQ(c.source, secondary_overlay_source(3));
    TearDown();
  }
  SetUp();
}

TEST_F(OverlayFilesTest, SaveGoesExternalUnlessTheFileIsOnlyOnInternal) {
  secondary_overlay_set_text(1, packed({"title"}));
  EXPECT_EQ(kSourceExternal, save_overlay(1)) << "external first";
  // Only the internal drive has overlay 2's file, so Save replaces that file and creates none on
  // the external drive.
  write_top(kSourceInternal, "coded.txt", "7 old\r\n");
  secondary_overlay_set_text(2, packed({"7 new"}));
  EXPECT_EQ(kSourceInternal, save_overlay(2)) << "the internal drive's own file is replaced";
  EXPECT_EQ("#ovl 2 0 150 100\r\n7 new\r\n", read_top(kSourceInternal, "coded.txt"));
  EXPECT_FALSE(std::ifstream(top(kSourceExternal, "coded.txt")).good());
  // Load then finds it there, though the external drive is mounted.
  secondary_overlay_set_text(2, {});
  ASSERT_EQ(0, read_overlay_file(2));
  EXPECT_EQ(kSourceInternal, secondary_overlay_source(2));
  EXPECT_EQ(packed({"7 new"}), secondary_overlay_text(2));
}

TEST_F(OverlayFilesTest, NowhereToSaveOrLoadFailsAndKeepsTheText) {
  keep_only({});
  secondary_overlay_set_text(4, packed({"kept"}));
  EXPECT_EQ(-1, save_overlay(4));
  EXPECT_EQ(-1, read_overlay_file(4));
  EXPECT_EQ(packed({"kept"}), secondary_overlay_text(4));
}

TEST_F(OverlayFilesTest, AFailedWriteLeavesTheOldFile) {
  write_top(kSourceExternal, "addtl.txt", "#ovl 2 0 10 10\r\nold\r\n");
  secondary_overlay_set_text(4, packed({"new text that fails"}));
  sim_drive_fail_writes(drive_of_source(kSourceExternal), EIO, -1);
  EXPECT_EQ(-1, save_overlay(4));
  // Clears the injected failure before the file is read back.
  sim_drive_fail_writes(drive_of_source(kSourceExternal), EIO, 0);
  EXPECT_EQ("#ovl 2 0 10 10\r\nold\r\n", read_top(kSourceExternal, "addtl.txt"));
  EXPECT_EQ(0, writers(kSourceExternal));
}

TEST_F(OverlayFilesTest, LoadRefusesAFileOverTheCapAndKeepsTheText) {
  secondary_overlay_set_text(1, packed({"kept"}));
  write_top(kSourceExternal, "parameters.txt", std::string(kOverlayFileMax + 1, 'a'));
  EXPECT_EQ(-1, read_overlay_file(1));
  EXPECT_EQ(packed({"kept"}), secondary_overlay_text(1));
  // kOverlayFileMax - 2 bytes plus CR LF is exactly kOverlayFileMax bytes.
  write_top(kSourceExternal, "parameters.txt", std::string(kOverlayFileMax - 2, 'a') + "\r\n");
  EXPECT_EQ(0, read_overlay_file(1)) << "a file of the cap's size is read";
}

TEST_F(OverlayFilesTest, HeaderFontFourAndBackgroundThreeLoadAsFontOneBackgroundZero) {
  write_top(kSourceExternal, "parameters.txt", "#ovl 4 3 100 200\r\nhello\r\n");
  // Overlay 1's file is parameters.txt and its settings land in overlays[0].
  ASSERT_EQ(0, read_overlay_file(1));
  EXPECT_EQ(1, ui_layout().overlays[0].font.load());
  EXPECT_EQ(0, ui_layout().overlays[0].background.load());
  EXPECT_EQ(100, ui_layout().overlays[0].x.load());
  EXPECT_EQ(200, ui_layout().overlays[0].y.load());
}

// A drive mounted after the others reloads the overlay files it holds, with
// their settings stored into the parameters; the internal drive does not
// replace a text read from the external one.
TEST_F(OverlayFilesTest, AMountedDriveReloadsItsOverlayFiles) {
  keep_only({kSourceSdCard});
  // Only the external file has a header. The internal files have none, yet overlay 2 still loads
  // from coded.txt.
  write_top(kSourceExternal, "extra.txt", "#ovl 3 5 300 400\r\nfrom ext\r\n");
  write_top(kSourceInternal, "extra.txt", "from int\r\n");
  write_top(kSourceInternal, "coded.txt", "1 from int\r\n");
  ASSERT_EQ(0, sim_drive_insert(drive_of_source(kSourceExternal)));
  // Up to three ticks, stopping as soon as the drive is mounted.
  for (int i = 0; i < 3 && !filesys_is_mounted(kSourceExternal); ++i)
    tick();
  ASSERT_EQ(1, filesys_is_mounted(kSourceExternal));
  EXPECT_EQ(packed({"from ext"}), secondary_overlay_text(3));
  EXPECT_EQ(kSourceExternal, secondary_overlay_source(3));
  // The header's values also reach board.params, here font 3 and y 400.
  EXPECT_EQ(3, board.params.dvr_secondary_overlay[2].font) << "stored into the parameters";
  EXPECT_EQ(400, board.params.dvr_secondary_overlay[2].y);
  ASSERT_EQ(0, sim_drive_insert(drive_of_source(kSourceInternal)));
  for (int i = 0; i < 3 && !filesys_is_mounted(kSourceInternal); ++i)
    tick();
  ASSERT_EQ(1, filesys_is_mounted(kSourceInternal));
  EXPECT_EQ(packed({"from ext"}), secondary_overlay_text(3)) << "internal does not replace external";
  EXPECT_EQ(packed({"1 from int"}), secondary_overlay_text(2));
  EXPECT_EQ(kSourceInternal, secondary_overlay_source(2));
}

// "Erase all secondary text" empties every text and deletes the files of the internal drive only.
TEST_F(OverlayFilesTest, EraseAllEmptiesTheTextsAndDeletesTheInternalFiles) {
  write_top(kSourceInternal, "parameters.txt", "title\r\n");
  write_top(kSourceInternal, "addtl.txt", "addtl\r\n");
  write_top(kSourceExternal, "extra.txt", "extra\r\n");
  for (int n = 1; n <= 4; ++n)
    secondary_overlay_set_text(n, packed({"text"}));
  // The external drive's file survives, the current overlay goes back to 0, and no writer is left
  // on the internal row.
  erase_all_secondary_text();
  for (int n = 1; n <= 4; ++n)
    EXPECT_TRUE(secondary_overlay_text(n).empty()) << n;
  EXPECT_FALSE(std::ifstream(top(kSourceInternal, "parameters.txt")).good());
  EXPECT_FALSE(std::ifstream(top(kSourceInternal, "addtl.txt")).good());
  EXPECT_EQ("extra\r\n", read_top(kSourceExternal, "extra.txt"));
  EXPECT_EQ(0, ui_layout().current_overlay);
  EXPECT_EQ(0, writers(kSourceInternal));
}

}  // namespace
