// Language files: loading (ids, comments, long lines, escapes, the format
// checks), "Create English.txt" and its round trip, and "Set Language".
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "actions_fixture.h"
#include "platform/sim/card.h"
#include "tests/support/host_file.h"
#include "ui/language.h"

namespace osd_test {
namespace {

// Fixture whose language files live in the board's host tree under /usr/html/lang; TearDown puts
// the built-in texts back after the board is gone, so a language loaded by one test never shows in
// the next.
class Language : public ActionsBoard {
 protected:
  void TearDown() override {
    ActionsBoard::TearDown();
    message_table_reset();
  }
  // Creates the folder first, since the stream will not; binary mode writes the text byte for
  // byte, carriage returns included.
  void write_lang(const std::string& name, const std::string& text) {
    std::filesystem::create_directories(board_.host("/usr/html/lang"));
    std::ofstream(board_.host("/usr/html/lang/" + name), std::ios::binary) << text;
  }
  // Loads text as a language file; the loader's result.
  int load(const std::string& text) {
    // Every call overwrites the same Test.txt, and the loader is given the name without ".txt".
    write_lang("Test.txt", text);
    return load_language_file("Test");
  }
};

// Compares by content, so texts read back from a file that repeats the built-in ones also count as
// English.
bool all_english() {
  for (int id = 0; id < kMessageCount; ++id)
    if (std::strcmp(message_text(id), kBuiltinMessages[id]) != 0)
      return false;
  return true;
}

TEST_F(Language, LinesFillIdsInOrderAndTheRestStaysEnglish) {
  // The leading comment, the empty line, the line of only a tab and a blank, and the closing "#"
  // take no id, so the two texts land on ids 0 and 1.
  ASSERT_EQ(load("# a comment takes no id\n\n  Intern eingesteckt\r\n\t \nExtern eingesteckt\n#\n"), 0);
  EXPECT_STREQ(message_text(0), "Intern eingesteckt") << "leading blanks and the carriage return go";
  EXPECT_STREQ(message_text(1), "Extern eingesteckt");
  EXPECT_STREQ(message_text(2), kBuiltinMessages[2]);
  EXPECT_STREQ(message_text(430), kBuiltinMessages[430]);

  // A second, shorter file puts English back where it supplies nothing.
  ASSERT_EQ(load("Nur eins\n"), 0);
  EXPECT_STREQ(message_text(0), "Nur eins");
  EXPECT_STREQ(message_text(1), kBuiltinMessages[1]);
}

// A missing file and a name too long for the path both give -1, and an empty name gives 0; in
// every case the "Eins" loaded first stays.
TEST_F(Language, MissingFileOrEmptyNameLeavesTheTable) {
  ASSERT_EQ(load("Eins\n"), 0);
  EXPECT_EQ(load_language_file("Nowhere"), -1);
  EXPECT_EQ(load_language_file(""), 0);
  EXPECT_EQ(load_language_file("a-name-far-too-long-for-the-path-buffer-of-59"), -1);
  EXPECT_STREQ(message_text(0), "Eins");
}

TEST_F(Language, TrailingBlanksOfALineAreItsOwnAndEscapesBreakLines) {
  std::string text;
  for (int id = 0; id < 13; ++id)
    text += "x\n";
  text += "ZUR \nVOR  \n";
  ASSERT_EQ(load(text), 0);
  EXPECT_STREQ(message_text(13), "ZUR ");
  EXPECT_STREQ(message_text(14), "VOR  ");
  ASSERT_EQ(load("zwei\\nZeilen\n"), 0);
  EXPECT_STREQ(message_text(0), "zwei\nZeilen");
}

TEST_F(Language, LongLineIsCutAtACharacterAndItsRestDropped) {
  // 78 ASCII bytes, then "é" (2 bytes) across the 79-byte limit, then more.
  const std::string long_line = std::string(78, 'a') + "\xC3\xA9" + std::string(120, 'b');
  // 78 + 2 = 80 bytes would pass the 79-byte limit, so the cut falls before the two-byte character
  // rather than inside it, and the 120 "b"s after it are dropped instead of becoming id 1.
  ASSERT_EQ(load(long_line + "\nnext\n"), 0);
  EXPECT_EQ(std::string(message_text(0)), std::string(78, 'a')) << "not half a character";
  EXPECT_STREQ(message_text(1), "next") << "the rest of the line is no id of its own";
  ASSERT_EQ(load(std::string(79, 'c') + "\r\nnext\n"), 0);
  EXPECT_EQ(std::string(message_text(0)), std::string(79, 'c')) << "a line that just fits keeps everything";
}

struct FitCase {
  int id;
  const char* text;
  bool taken;
};

TEST_F(Language, FormatTextsKeepTheirConversions) {
  // For id 184 one %s is taken, also with a width such as %-20s or with a literal %%, while %d,
  // two %s, none, %n, %1$s and %*s are refused; ids 71 and 343 show that kind and order both
  // count.
  const FitCase cases[] = {
      {184, "%s nicht vorhanden", true},
      {184, "Speicher %s fehlt: %%", true},
      {184, "%d nicht vorhanden", false},
      {184, "%s %s", false},
      {184, "kein Platzhalter", false},
      {184, "%n", false},
      {184, "%s%n", false},
      {184, "%1$s", false},
      {184, "%*s", false},
      {184, "%-20s ok", true},
      {77, "Kodierer %d", true},
      {77, "Kodierer %ld", false},
      {63, "Versatz %6.1f", true},
      {63, "Versatz %8.2d", false},
      {71, "(%s nach %s ist %f)", true},
      {71, "(%s ist %f nach %s)", false},
      {343, "%d Dateien", true},
      {343, "%s Dateien", false},
      {86, "50% schwarz", true},  // not a format: printed as data
      {9, "%n%s%d", true},
  };
  for (const FitCase& c : cases) {
    SCOPED_TRACE(std::to_string(c.id) + " " + c.text);
    EXPECT_EQ(language_text_fits(c.id, c.text), c.taken);
    std::string file;
    for (int id = 0; id < c.id; ++id)
      file += "x\n";
    // Prefixing "nach " keeps the next id's conversions, so that line is taken and shows that the
    // candidate used up exactly one id.
    const std::string next = std::string("nach ") + kBuiltinMessages[c.id + 1];  // fits the next id
    file += std::string(c.text) + "\n" + next + "\n";
    ASSERT_EQ(load(file), 0);
    EXPECT_STREQ(message_text(c.id), c.taken ? c.text : kBuiltinMessages[c.id]);
    EXPECT_EQ(message_text(c.id + 1), next) << "a refused line still takes its id";
  }
}

// The checked ids are those whose built-in text holds a printf-style conversion (optional flags,
// width, precision and length letters, then a conversion letter), with ids 86 and 87 left out
// whatever the expression finds.
TEST(LanguageFormats, CheckedIdsAreExactlyTheBuiltInFormats) {
  const std::regex conversion("%[-+ #0-9.]*[hlLqjzt]*[diouxXeEfFgGaAcsp]");
  for (int id = 0; id < kMessageCount; ++id) {
    const bool format = std::regex_search(kBuiltinMessages[id], conversion) && id != 86 && id != 87;
    EXPECT_EQ(language_is_format_id(id), format) << id << " " << kBuiltinMessages[id];
  }
}

// ---- Create English.txt --------------------------------------------------------------

TEST_F(Language, EnglishTxtRoundTrips) {
  mount_card();
  // The text compared is the message the action put up, which key 0x80 then closes.
  EXPECT_EQ(answer_first([] { return create_english_txt(); }, 0x80), "English.txt saved");
  const std::string file = host_file_text(sim_card_host_dir() + "/English.txt");
  // One CRLF line per id, the break of id 424 written as "\n".
  size_t lines = 0;
  // Counts CRLF pairs, stepping two bytes past each; one pair per id holds only because id 424's
  // break is written as backslash and n, checked below.
  for (size_t at = file.find("\r\n"); at != std::string::npos; at = file.find("\r\n", at + 2))
    ++lines;
  EXPECT_EQ(lines, size_t(kMessageCount));
  EXPECT_NE(file.find("REW \r\nFF  \r\n"), std::string::npos);
  EXPECT_NE(file.find("recommended\\nfor recording"), std::string::npos);
  EXPECT_EQ(file.find("recommended\n"), std::string::npos);
  EXPECT_EQ(filesys_slot(0)->writers, 0) << "the writer was given back";

  write_lang("English.txt", file);
  ASSERT_EQ(load_language_file("English"), 0);
  EXPECT_TRUE(all_english());
  // EXPECT_NE on two char pointers compares addresses: the table now points at the file's copy,
  // though all_english found the same text.
  EXPECT_NE(message_text(424), kBuiltinMessages[424]) << "the texts came from the file";
}

TEST_F(Language, CreateEnglishTxtPrefersTheExternalDrive) {
  mount_card();
  fake_mount(kSourceExternal, 1000000000);  // a drive entered in the table: its folder in the board
  std::filesystem::create_directories(board_.host("/media/ext"));
  EXPECT_EQ(answer_first([] { return create_english_txt(); }, 0x80), "English.txt saved");
  EXPECT_TRUE(std::filesystem::exists(board_.host("/media/ext/English.txt")));
  EXPECT_FALSE(std::filesystem::exists(sim_card_host_dir() + "/English.txt"));
}

TEST_F(Language, FailedCreateSaysSoAndLeavesNoFile) {
  // With no storage mounted the save fails; then every write on the mounted card fails with
  // ENOSPC, until sim_card_fail_writes(0, 0) ends that before the checks.
  EXPECT_EQ(answer_first([] { return create_english_txt(); }, 0x80), "Failed to save") << "no storage";
  mount_card();
  sim_card_fail_writes(ENOSPC, -1);
  EXPECT_EQ(answer_first([] { return create_english_txt(); }, 0x80), "Failed to save");
  sim_card_fail_writes(0, 0);
  EXPECT_FALSE(std::filesystem::exists(sim_card_host_dir() + "/English.txt")) << "no half-written file";
  EXPECT_EQ(filesys_slot(0)->writers, 0);
}

// ---- Set Language ----------------------------------------------------------------------

TEST_F(Language, SetLanguageListsShortTxtNamesAndLoadsTheChoice) {
  // Only lower-case .txt regular files with names of at most 19 bytes are listed, in name order
  // after the fixed "English default" row; Upper.TXT, notes.md, the 20-byte name and the folder
  // named folder.txt are left out.
  write_lang("Deutsch.txt", "Intern eingesteckt\n");
  write_lang("Cymraeg.txt", "Mewnol\n");
  write_lang("Upper.TXT", "x\n");  // loading asks for NAME.txt: not listed
  write_lang("notes.md", "x\n");
  write_lang("A-name-of-twenty-ch.txt", "x\n");  // 19 bytes: fits "DVR_Language"
  write_lang("A-name-of-twenty-chr.txt", "x\n");  // 20 bytes: does not
  std::filesystem::create_directories(board_.host("/usr/html/lang/folder.txt"));
  std::snprintf(board.params.dvr_language, sizeof board.params.dvr_language, "%s", "deutsch");
  run([] { set_language_menu(); return 0; });
  ASSERT_TRUE(menu_titled("== Set Language =="));
  EXPECT_EQ(ui_screen_model().rows,
            (std::vector<std::string>{"English default", "A-name-of-twenty-ch", "Cymraeg", "Deutsch"}));
  EXPECT_EQ(ui_screen_model().cursor, 3) << "the current language, whatever its case";
  // Key 0x20 takes the cursor from Deutsch (3) to Cymraeg (2) and 0x10 chooses it: the setting
  // stores the name as listed and its file is loaded.
  press(0x20);
  ASSERT_TRUE(eventually([] { return ui_screen_model().cursor == 2; }));
  press(0x10);
  finish();
  EXPECT_STREQ(board.params.dvr_language, "Cymraeg");
  EXPECT_STREQ(message_text(0), "Mewnol");

  // The menu opens on the saved Cymraeg; two presses of 0x40 reach row 0, and choosing "English
  // default" stores that name and brings every built-in text back.
  run([] { set_language_menu(); return 0; });
  ASSERT_TRUE(eventually([] { return ui_screen_model().cursor == 2; }));
  press(0x40);
  press(0x40);
  ASSERT_TRUE(eventually([] { return ui_screen_model().cursor == 0; }));
  press(0x10);
  finish();
  EXPECT_STREQ(board.params.dvr_language, "English default");
  EXPECT_TRUE(all_english());
}

TEST_F(Language, SetLanguageWithoutFilesSaysSo) {
  std::filesystem::create_directories(board_.host("/usr/html/lang"));
  EXPECT_EQ(answer_first([] { set_language_menu(); return 0; }, 0x80), "No files");
}

}  // namespace
}  // namespace osd_test
