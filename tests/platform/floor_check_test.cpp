// The build's include check (cmake/floors.cmake) run as a script on small
// trees of one file each: what it refuses, what it lets through, and the
// message that names the file and the include.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "tests/support/run_tool.h"

namespace {

namespace fs = std::filesystem;

struct IncludeCase {
  const char* name;
  const char* file;     // relative to the tree
  const char* include;  // what it includes
  bool refused;
  const char* reason;   // the end of the refusal's line, when refused
};

const IncludeCase kIncludeCases[] = {
    // The simulated board: only itself and its main include it.
    {"CodecIncludesBoard", "platform/codec/h264enc.cpp", "platform/sim/board_root.h", true,
     "(the simulated board: only platform/sim/ and app/sim/ include it)"},
    {"MediaFrameworkIncludesBoard", "platform/dmai/buffer.cpp", "platform/sim/dev_sim.h", true,
     "(the simulated board: only platform/sim/ and app/sim/ include it)"},
    {"SeamHeaderIncludesBoard", "platform/dev.h", "platform/sim/board.h", true,
     "(the simulated board: only platform/sim/ and app/sim/ include it)"},
    {"CoreIncludesBoard", "core/log.cpp", "platform/sim/board_root.h", true,
     "(the simulated board: only platform/sim/ and app/sim/ include it)"},
    {"AppIncludesBoard", "app/boot.cpp", "platform/sim/board.h", true,
     "(the simulated board: only platform/sim/ and app/sim/ include it)"},
    {"BoardIncludesItself", "platform/sim/card.cpp", "platform/sim/board_root.h", false, ""},
    {"BoardSoundCardIncludesBoard", "platform/sim/alsa/pcm_sim.cpp", "platform/sim/board_root.h", false, ""},
    {"BoardMainIncludesBoard", "app/sim/main.cpp", "platform/sim/board.h", false, ""},
    {"TestIncludesBoard", "tests/platform/x_test.cpp", "platform/sim/board.h", false, ""},
    {"BoardIncludesSeam", "platform/sim/dev.cpp", "platform/dev.h", false, ""},
    // The floors.
    {"CoreIncludesSeam", "core/flash.cpp", "platform/dev.h", false, ""},
    {"CoreIncludesUi", "core/log.cpp", "ui/menu.h", true, "(ui, floor 6)"},
    {"SeamIncludesCore", "platform/codec/engine.cpp", "core/log.h", true, "(core, floor 2)"},
    {"RecordIncludesDisplay", "record/record_thread.cpp", "display/edid.h", true, "(display, floor 5)"},
    {"MuxIncludesRecord", "record/mux/mp4.cpp", "record/filesys.h", true, "(record, floor 5)"},
    {"RecordIncludesMux", "record/filesys.cpp", "record/mux/mp4.h", false, ""},
    // What only the tests read of a folder.
    {"SourceIncludesItsFoldersTestAccess", "capture/burnin.cpp", "capture/test_access.h", false, ""},
    {"HeaderIncludesTestAccess", "capture/burnin.h", "capture/test_access.h", true,
     "(what only the tests read: only the sources of capture/ include it)"},
    {"OtherFolderIncludesTestAccess", "ui/menu.cpp", "capture/test_access.h", true,
     "(what only the tests read: only the sources of capture/ include it)"},
    {"NestedFolderIncludesTestAccess", "record/mux/mp4.cpp", "record/test_access.h", true,
     "(what only the tests read: only the sources of record/ include it)"},
    {"TestIncludesTestAccess", "tests/capture/x_test.cpp", "capture/test_access.h", false, ""},
};

// The check's script in the source tree.
std::string floors_script() {
  const char* s = std::getenv("DVR_SOURCE_DIR");
  return std::string(s && *s ? s : DVR_SOURCE_DIR_DEFAULT) + "/cmake/floors.cmake";
}

// A scratch tree, removed at the end.
struct ScratchTree {
  fs::path root;
  ScratchTree() {
    std::string t = (fs::temp_directory_path() / "dvr-floors-XXXXXX").string();
    if (mkdtemp(t.data()))
      root = t;
  }
  ~ScratchTree() {
    std::error_code ec;
    if (!root.empty())
      fs::remove_all(root, ec);
  }
  void add(const std::string& file, const std::string& text) const {
    fs::create_directories((root / file).parent_path());
    std::ofstream(root / file) << text;
  }
};

ToolResult check_tree(const ScratchTree& tree) {
  return run_tool({DVR_CMAKE_COMMAND, "-DDVR_TREE=" + tree.root.string(), "-P", floors_script()});
}

class FloorCheck : public ::testing::TestWithParam<IncludeCase> {};

TEST_P(FloorCheck, RefusesWhatBreaksTheFloors) {
  const IncludeCase& c = GetParam();
  ScratchTree tree;
  ASSERT_FALSE(tree.root.empty());
  tree.add(c.file, std::string("// a file\n#include <cstdint>\n  #  include \"") + c.include + "\"  // used\n");
  const ToolResult r = check_tree(tree);
  if (!c.refused) {
    EXPECT_EQ(0, r.status) << r.err;
    return;
  }
  EXPECT_NE(0, r.status);
  const std::string line = std::string(c.file) + " ";
  const std::string what = std::string("includes \"") + c.include + "\" " + c.reason;
  EXPECT_NE(std::string::npos, r.err.find("Includes that break the floors:")) << r.err;
  EXPECT_NE(std::string::npos, r.err.find(line)) << r.err;
  EXPECT_NE(std::string::npos, r.err.find(what)) << r.err;
}

INSTANTIATE_TEST_SUITE_P(Includes, FloorCheck, ::testing::ValuesIn(kIncludeCases),
                         [](const ::testing::TestParamInfo<IncludeCase>& info) { return info.param.name; });

// Every refused include of a tree is named, not only the first one, and a
// commented-out include is no include.
TEST(FloorCheckTree, NamesEveryRefusedInclude) {
  ScratchTree tree;
  ASSERT_FALSE(tree.root.empty());
  tree.add("platform/codec/jpegdec.cpp", "#include \"platform/sim/board_root.h\"\n#include \"platform/dev.h\"\n");
  tree.add("core/flash.cpp", "#include \"platform/dev.h\"\n#include \"capture/burnin.h\"\n");
  tree.add("display/edid.cpp", "// #include \"ui/menu.h\"\n#include \"core/log.h\"\n");
  const ToolResult r = check_tree(tree);
  EXPECT_NE(0, r.status);
  EXPECT_NE(std::string::npos, r.err.find("platform/codec/jpegdec.cpp (floor 1) includes \"platform/sim/board_root.h\""))
      << r.err;
  EXPECT_NE(std::string::npos, r.err.find("core/flash.cpp (floor 2) includes \"capture/burnin.h\" (capture, floor 4)"))
      << r.err;
  EXPECT_EQ(std::string::npos, r.err.find("platform/dev.h")) << r.err;
  EXPECT_EQ(std::string::npos, r.err.find("display/edid.cpp")) << r.err;
}

// Two lists every floor shares, each in one place. The message ids: a
// program file that shows a message by a bare number or keeps a kMsg name of
// its own is refused; a name from the list, and the list itself, pass. The
// registrations upwards: a static initialiser that registers is refused; the
// simulated board's sound plugins, loaded by the sound library, may keep a
// constructor.
struct SourceCase {
  const char* name;
  const char* file;
  const char* line;
  const char* refusal;  // what the refusal's line says, or nullptr when the line passes
};

constexpr const char* kOwnId = ": a message id of its own";
constexpr const char* kStaticRegistration = ": a registration in a static initialiser";

const SourceCase kSourceCases[] = {
    {"BareIdInACall", "record/filesys_tick.cpp", "  return message_text(387);", kOwnId},
    {"BareIdWithBlank", "ui/menu.cpp", "  show(message_text( 15));", kOwnId},
    {"FileLocalId", "record/firmware.cpp", "constexpr int kMsgVerifying = 113;", kOwnId},
    {"FileLocalIdInAHeader", "capture/burnin.h", "inline constexpr int kMsgRec=8;", kOwnId},
    {"NamedId", "record/filesys_tick.cpp", "  return message_text(kMsgStopped);", nullptr},
    {"IdFromAVariable", "ui/ui_keys.cpp", "  show(message_text(id));", nullptr},
    {"TheListItself", "core/message_ids.h", "  X(kMsgStopped, 387, \"Stopped\") \\", nullptr},
    {"TestsMayIndexTheTable", "tests/osd/x_test.cpp", "  EXPECT_STREQ(message_text(15), \"Back\");", nullptr},
    {"RegistrationByInitialiser", "remote/cmd_files.cpp",
     "[[maybe_unused]] const bool g_close_installed = (remote_file_set_close_hook(close_on), true);",
     kStaticRegistration},
    {"RegistrationOverTwoLines", "display/display_wakeup.cpp", "[[maybe_unused]] static bool g_installed =",
     kStaticRegistration},
    {"RegistrationByConstructor", "core/log.cpp", "__attribute__((constructor)) void install() { set_sink(); }",
     kStaticRegistration},
    {"RegistrationByGnuConstructor", "ui/ui_storage.cpp", "[[gnu::constructor]] void install();", kStaticRegistration},
    {"AConstantFlag", "core/log.cpp", "constexpr bool kInstalled = true;", nullptr},
    {"TheBoardsSoundPlugin", "platform/sim/alsa/alsa_sim.cpp",
     "__attribute__((constructor)) void alsa_sim_load() { (void)board_root(); }", nullptr},
};

class SourceCheck : public ::testing::TestWithParam<SourceCase> {};

TEST_P(SourceCheck, KeepsTheSharedListsInOnePlace) {
  const SourceCase& c = GetParam();
  ScratchTree tree;
  ASSERT_FALSE(tree.root.empty());
  tree.add(c.file, std::string("// a file\n") + c.line + "\n");
  const ToolResult r = check_tree(tree);
  if (!c.refusal) {
    EXPECT_EQ(0, r.status) << r.err;
    return;
  }
  EXPECT_NE(0, r.status);
  EXPECT_NE(std::string::npos, r.err.find("Lines outside their one place:")) << r.err;
  EXPECT_NE(std::string::npos, r.err.find(std::string(c.file) + c.refusal)) << r.err;
}

INSTANTIATE_TEST_SUITE_P(Lines, SourceCheck, ::testing::ValuesIn(kSourceCases),
                         [](const ::testing::TestParamInfo<SourceCase>& info) { return info.param.name; });

}  // namespace
