// The branding archive on a fresh board: archives made by Python's zipfile,
// stored in the flash block, unpacked by the board's own unzip into
// "/usr/html" and listed as the host's unzip lists them; hostile archives
// change nothing.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "core/flash.h"
#include "platform/byte_order.h"
#include "platform/sim/sim_flash.h"
#include "platform/sim/unzip.h"
#include "record/branding.h"
#include "tests/support/host_file.h"
#include "tests/support/run_tool.h"
#include "tests/support/test_board.h"

namespace {

namespace fs = std::filesystem;

// The environment variable overrides the built-in default; the path locates the script that makes
// the test archives.
std::string source_dir() {
  if (const char* s = std::getenv("DVR_SOURCE_DIR"))
    return s;
  return DVR_SOURCE_DIR_DEFAULT;
}

// Every entry below a host folder: relative name -> content ("<dir>", "<link>").
std::map<std::string, std::string> tree(const std::string& dir) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  // Iteration stops quietly at the first error, so a folder that does not exist yields an empty
  // map. Links are recorded, never followed.
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const std::string rel = fs::relative(it->path(), dir).string();
    // Checked before is_directory, so a link to a folder is listed as a link and not descended
    // into.
    if (it->is_symlink())
      out[rel] = "<link>";
    else if (it->is_directory())
      out[rel] = "<dir>";
    else
      out[rel] = host_file_text(it->path().string());
  }
  return out;
}

class Branding : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(board_.ok());
    ASSERT_TRUE(tool_available("unzip")) << "unzip (scripts/setup.sh)";
    // Both the board's listing and the host's unzip -l print entry times, so one fixed zone makes
    // them comparable.
    setenv("TZ", "UTC", 1);
    tzset();
    ASSERT_EQ(0, mtd_open());
    flash_ = sim_flash_get();
    ASSERT_TRUE(flash_);
    zips_ = board_.host("/zips");
    // Each test starts on a fresh board, so the folder must not exist yet.
    ASSERT_EQ(0, ::mkdir(zips_.c_str(), 0755));
    ToolResult r = run_tool({"/usr/bin/python3", source_dir() + "/tests/firmware/make_zips.py", zips_});
    ASSERT_EQ(0, r.status) << r.err;
    html_ = board_.host("/usr/html");
  }
  void TearDown() override { mtd_close(); }

  // True only when every byte of the branding block reads 0xFF.
  bool block_erased() {
    std::vector<uint8_t> b(kBrandingBlockSize);
    EXPECT_EQ(static_cast<int>(b.size()), mtd_read(b.data(), kBrandingFlashOffset, b.size()));
    for (uint8_t x : b)
      if (x != 0xFF)
        return false;
    return true;
  }
  // True when any write or erase has been recorded since the last clear_ops.
  bool flash_changed() {
    for (const auto& op : flash_->ops())
      if (op.kind == 'w' || op.kind == 'e')
        return true;
    return false;
  }
  // The host unzip's listing of an archive, named as the board names its copy.
  std::string host_listing(const std::string& zip) {
    ToolResult r = run_tool({"unzip", "-l", zip});
    EXPECT_EQ(0, r.status) << r.err;
    // Swaps the host's first line, which names the host path, for the board's own archive name,
    // keeping everything from the first newline on.
    return "Archive:  /custom.zip" + r.out.substr(r.out.find('\n'));
  }

  TestBoard board_;
  std::shared_ptr<SimFlash> flash_;
  std::string zips_, html_;
};

TEST_F(Branding, ArchiveIsStoredUnpackedAndListedAsUnzipListsIt) {
  const std::string zip = host_file_text(zips_ + "/good.zip");
  ASSERT_EQ(0, customzip_save_file("/zips/good.zip"));

  EXPECT_EQ(static_cast<int>(zip.size()), branding_archive_size());
  std::vector<uint8_t> stored(zip.size() + 4);
  // The block holds a 4-byte little-endian length followed by the archive bytes; the length equals
  // the reported archive size.
  ASSERT_EQ(static_cast<int>(stored.size()), mtd_read(stored.data(), kBrandingFlashOffset, stored.size()));
  EXPECT_EQ(zip.size(), le32_get(stored));
  EXPECT_EQ(zip, std::string(stored.begin() + 4, stored.end()));

  EXPECT_EQ(host_listing(zips_ + "/good.zip"), host_file_text(html_ + "/customzip.txt"));
  std::string page;
  for (int i = 0; i < 20; i++)
    page += "<html><body>Brand</body></html>\n";
  EXPECT_EQ(page, host_file_text(html_ + "/index.html"));
  EXPECT_TRUE(fs::is_directory(html_ + "/img"));
  std::string logo;
  for (int i = 0; i < 8; i++)
    for (int b = 0; b < 256; b++)
      logo += static_cast<char>(b);
  EXPECT_EQ(logo, host_file_text(html_ + "/img/logo.png"));
  EXPECT_EQ("Video[0].BitRate = 2000000\r\n", host_file_text(html_ + "/config.txt"));
  EXPECT_EQ("note\n", host_file_text(html_ + "/deep/er/note.txt"));
  // The temporary copy the board unpacks from is removed afterwards.
  EXPECT_FALSE(fs::exists(board_.host("/custom.zip")));

  // Host unzip unpacks the same bytes.
  const std::string ref = board_.host("/ref");
  ToolResult r = run_tool({"unzip", "-q", "-o", zips_ + "/good.zip", "-d", ref});
  ASSERT_EQ(0, r.status) << r.err;
  auto mine = tree(html_);
  // Only the board writes the listing, so it is left out of the comparison with the host's
  // unpacked tree.
  mine.erase("customzip.txt");
  EXPECT_EQ(tree(ref), mine);

  // A second archive unpacks over the first (its comment listed too); files of the first stay.
  ASSERT_EQ(0, ::rename((zips_ + "/good.zip.2").c_str(), (zips_ + "/second.zip").c_str()));
  ASSERT_EQ(0, customzip_save_file("/zips/second.zip"));
  EXPECT_EQ("second\n", host_file_text(html_ + "/index.html"));
  EXPECT_TRUE(fs::exists(html_ + "/img/logo.png"));
  EXPECT_FALSE(fs::exists(html_ + "/config.txt"));
  EXPECT_EQ(host_listing(zips_ + "/second.zip"), host_file_text(html_ + "/customzip.txt"));
}

TEST_F(Branding, SizeLimitsEmptyArchiveAndErasedBlock) {
  ASSERT_EQ(0, customzip_save_file("/zips/max.zip"));
  // An archive of 131067 bytes is the largest accepted here.
  EXPECT_EQ(131067, branding_archive_size());
  EXPECT_TRUE(fs::exists(html_ + "/blob.bin"));

  flash_->clear_ops();
  // A too-large archive returns 2 and touches no flash; the stored archive and its size stay as
  // they were.
  EXPECT_EQ(2, customzip_save_file("/zips/over.zip"));
  EXPECT_FALSE(flash_changed());
  EXPECT_EQ(131067, branding_archive_size());

  ASSERT_TRUE(fs::exists(html_ + "/customzip.txt"));
  // An empty archive returns 1, erases the block and removes the listing.
  EXPECT_EQ(1, customzip_save_file("/zips/empty.zip"));
  EXPECT_TRUE(block_erased());
  EXPECT_FALSE(fs::exists(html_ + "/customzip.txt"));
  EXPECT_EQ(0, branding_archive_size());

  // An erased block loads nothing and answers 0.
  const auto before = tree(html_);
  flash_->clear_ops();
  EXPECT_EQ(0, customzip_load());
  EXPECT_EQ(before, tree(html_));
  EXPECT_FALSE(flash_changed());

  // A null or missing path returns 3.
  EXPECT_EQ(3, customzip_save_file(nullptr));
  EXPECT_EQ(3, customzip_save_file("/zips/missing.zip"));
}

TEST_F(Branding, StoredLengthsOutsideTheBlockAreInvalid) {
  struct Case {
    uint32_t length;
    int load;
    int size;
  } cases[] = {{0xFFFFFFFFu, 0, 0}, {0, 0, 0}, {0x1FFFD, -1, 0}, {0x20000, -1, 0}, {0x7FFFFFFF, -1, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    ASSERT_EQ(0, mtd_erase_block(kBrandingFlashOffset, kBrandingBlockSize));
    uint8_t w[4];
    le32_put(w, c.length);
    ASSERT_EQ(4, mtd_write(w, kBrandingFlashOffset, 4));
    // Any negative result is folded into -1 for the comparison.
    EXPECT_EQ(c.load, customzip_load() < 0 ? -1 : customzip_load());
    EXPECT_EQ(c.size, branding_archive_size());
    EXPECT_FALSE(fs::exists(board_.host("/custom.zip")));
  }
  // A block whose length word disagrees with its size is refused before the flash is touched.
  std::vector<uint8_t> block(104, 0);
  // A length of 99 claims 103 bytes with its word, but the buffer holds 104.
  le32_put(block, 99);
  flash_->clear_ops();
  EXPECT_EQ(-1, customzip_save(block.data(), block.size()));
  std::vector<uint8_t> huge(kBrandingBlockSize + 1, 0);
  // Here the length agrees (4 + size - 3 is the buffer size), but the whole exceeds the block by
  // one byte.
  le32_put(huge, kBrandingBlockSize - 3);
  EXPECT_EQ(-1, customzip_save(huge.data(), huge.size()));
  EXPECT_FALSE(flash_changed());
}

TEST_F(Branding, HostileArchivesChangeNothing) {
  // A link inside the web folder that leads out of it.
  const std::string outside = board_.host("/outside");
  ASSERT_EQ(0, ::mkdir(outside.c_str(), 0755));
  // A link inside the web folder leading outside it, which archive entries could try to write
  // through.
  ASSERT_EQ(0, ::symlink("/outside", (html_ + "/outside").c_str()));
  {
    // A known page, so any overwrite of index.html shows in the tree comparison.
    FILE* f = std::fopen((html_ + "/index.html").c_str(), "w");
    ASSERT_NE(nullptr, f);
    std::fputs("old page\n", f);
    std::fclose(f);
  }
  const auto before = tree(html_);
  const auto root_before = tree(board_.root() + "/usr");
  const char* names[] = {"dotdot.zip", "dotdot2.zip", "abs.zip",  "symlink.zip", "through_link.zip",
                         "onto_link.zip", "bomb.zip", "many.zip", "device.zip",  "badcrc.zip"};
  for (const char* name : names) {
    SCOPED_TRACE(name);
    EXPECT_EQ(3, customzip_save_file((std::string("/zips/") + name).c_str()));
    EXPECT_EQ(before, tree(html_));
    EXPECT_EQ(root_before, tree(board_.root() + "/usr"));
    // Nothing arrives through the link in the folder outside.
    EXPECT_TRUE(tree(outside).empty());
    EXPECT_FALSE(fs::exists(board_.host("/evil.txt")));
    EXPECT_FALSE(fs::exists(board_.host("/custom.zip")));
    EXPECT_EQ(0, branding_archive_size());
    // A refused archive leaves the block erased rather than storing it.
    EXPECT_TRUE(block_erased());
  }
}

TEST_F(Branding, FlashFaultsGiveThreeAndLeaveNoArchive) {
  struct Case {
    const char* what;
    void (*inject)(SimFlash&);
  } cases[] = {
      {"erase", [](SimFlash& f) { f.fail_erase_at(kBrandingFlashOffset); }},
      {"write", [](SimFlash& f) { f.fail_write_at(kBrandingFlashOffset); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.inject(*flash_);
    EXPECT_EQ(3, customzip_save_file("/zips/good.zip"));
    // Negative offsets switch the faults off, so the next case starts without one.
    flash_->fail_erase_at(-1);
    flash_->fail_write_at(-1);
    EXPECT_EQ(0, branding_archive_size());
    EXPECT_FALSE(fs::exists(html_ + "/index.html"));
    EXPECT_FALSE(fs::exists(html_ + "/customzip.txt"));
  }
}

TEST(Unzip, CommandErrorsAndListingEdges) {
  TestBoard board;
  ASSERT_TRUE(board.ok());
  std::string out;
  // Each kind of bad command gives its own status: a missing archive 9, a corrupt one 3 for both
  // listing and unpacking, and a command with neither -l nor -o/-d 10.
  EXPECT_EQ(9, sim_unzip_command({"unzip", "-l", "/missing.zip"}, out));
  FILE* f = std::fopen(board.host("/junk.zip").c_str(), "w");
  ASSERT_NE(nullptr, f);
  // Only the end-of-central-directory signature followed by text, not a real archive.
  std::fputs("PK\x05\x06 not an archive at all", f);
  std::fclose(f);
  out.clear();
  EXPECT_EQ(3, sim_unzip_command({"unzip", "-l", "/junk.zip"}, out));
  EXPECT_EQ(3, sim_unzip_command({"unzip", "-o", "/junk.zip", "-d", "/usr/html"}, out));
  EXPECT_EQ(10, sim_unzip_command({"unzip", "/junk.zip"}, out));
}

}  // namespace
