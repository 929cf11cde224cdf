// Journeys through "File management" with the mouse: delete with its
// confirmation, and rename with the on-screen keyboard.
#include "tests/support/journey.h"

#include <cctype>

namespace journey {
namespace {

class FilesJourney : public Journey {
 protected:
  void boot_with_files(const std::string& input = "keyboard,mouse") {
    SimBoardOptions opt;
    opt.usb_input = input;
    boot(opt, {}, [this] {
      card_file("20200101-000.mp4", std::string(1234, 'a'));
      card_file("20200101-001.mp4", std::string(2345, 'b'));
    });
  }
  // The main menu by a click anywhere, then the row given of File Management.
  void file_management(const std::string& row) {
    ASSERT_EQ("ok", ctl("mouse click 320 400"));
    ASSERT_TRUE(click("File management")) << run_->output();
    ASSERT_TRUE(click(row)) << run_->output();
  }
  // The on-screen keyboard's cell (col, row) on a 640x480 OSD, clicked.
  void osk(int col, int row) {
    const int box_w = kCellW * 44 + 10, box_h = kCellH * 5 + 30;
    const int x = (640 - box_w) / 2 + 5 + col * kCellW + kCellW / 2;
    const int y = 480 - 5 - box_h + 5 + row * (kCellH + 4) + kCellH / 2;
    ASSERT_EQ("ok", ctl("mouse click " + std::to_string(x) + " " + std::to_string(y)));
  }
  // The text entry's field as shown.
  // The text entry's field as shown (the cursor cell after it may show a mark).
  bool field_shows(const std::string& text) {
    return wait_screen([&](const SimOsdPlane& p) {
      const std::string read = osd_read_text(p, 100, 100 + kCellH + 12, int(text.size()) + 1, kCellW, kCellH);
      if (read.compare(0, text.size(), text) != 0)
        return false;
      return read.size() == text.size() || !(std::isalnum(static_cast<unsigned char>(read[text.size()])) ||
                                             read[text.size()] == '.' || read[text.size()] == '-');
    });
  }
  // Empties the field with the on-screen "BkSp", one click per character seen.
  void clear_field(size_t length) {
    for (size_t n = length; n > 0; --n) {
      osk(42, 0);
      ASSERT_TRUE(field_shows(std::string("20200101-001.mp4").substr(0, n - 1))) << n;
    }
  }
};

TEST_F(FilesJourney, DeleteAsksAndNoKeepsTheFile) {
  boot_with_files();
  file_management("Delete files from SD Card");
  ASSERT_TRUE(see("== Delete files from SD Card =="));
  ASSERT_TRUE(click("20200101-001.mp4"));
  ASSERT_TRUE(see("Delete 20200101-001.mp4, confirm?"));
  ASSERT_TRUE(click("No"));
  ASSERT_TRUE(see("== Delete files from SD Card =="));
  EXPECT_TRUE(card_has("20200101-001.mp4"));
  ASSERT_TRUE(click("20200101-001.mp4"));
  ASSERT_TRUE(see("Delete 20200101-001.mp4, confirm?"));
  ASSERT_TRUE(click("Yes"));
  ASSERT_TRUE(gone("20200101-001.mp4")) << "listed again without it";
  // The screen may clear before the file goes (the limit only ends a hang).
  EXPECT_TRUE(eventually([&] { return !card_has("20200101-001.mp4"); }));
  EXPECT_TRUE(card_has("20200101-000.mp4"));
}

TEST_F(FilesJourney, RenameWithTheOnScreenKeyboardKeepsTheExtension) {
  boot_with_files("mouse");  // the mouse only: the text entry shows its keyboard
  file_management("Rename files on SD Card");
  ASSERT_TRUE(click("20200101-001.mp4"));
  ASSERT_TRUE(see("== Please enter filename =="));
  ASSERT_TRUE(field_shows("20200101-001.mp4"));
  // "../x" names no file of the folder: refused, nothing changes.
  clear_field(16);
  osk(31, 3);  // .
  ASSERT_TRUE(field_shows("."));
  osk(31, 3);
  ASSERT_TRUE(field_shows(".."));
  osk(34, 3);  // /
  ASSERT_TRUE(field_shows("../"));
  osk(10, 3);  // x
  ASSERT_TRUE(field_shows("../x"));
  osk(40, 2);  // Enter
  ASSERT_TRUE(see("Renaming file failed")) << run_->output();
  ASSERT_TRUE(click("Close"));
  EXPECT_TRUE(card_has("20200101-001.mp4"));
  EXPECT_FALSE(std::filesystem::exists(host("/sim/card/x.mp4")));
  EXPECT_FALSE(std::filesystem::exists(host("/sim/card/x")));

  // "x" becomes "x.mp4".
  ASSERT_TRUE(click("20200101-001.mp4"));
  ASSERT_TRUE(field_shows("20200101-001.mp4"));
  clear_field(16);
  osk(10, 3);
  ASSERT_TRUE(field_shows("x"));
  osk(40, 2);
  ASSERT_TRUE(see("x.mp4")) << "listed again under its new name";
  EXPECT_TRUE(card_has("x.mp4"));
  EXPECT_FALSE(card_has("20200101-001.mp4"));
  EXPECT_EQ(card_files(".*").size(), 2u) << "nothing else changed in the folder";
}

}  // namespace
}  // namespace journey
