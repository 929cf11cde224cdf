// The remote command handlers of files and storage, run in process on a board
// whose SD card and two USB drives are mounted: the file list, disk space,
// the remote open file (read, write, who closes it), rename, delete, the log,
// and the names and links they refuse.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "core/log.h"
#include "core/remote_files_shared.h"
#include "core/test_access.h"
#include "platform/sim/card.h"
#include "record/file_ops.h"
#include "record/filesys.h"
#include "record/record_file.h"
#include "remote/cmd_status.h"
#include "tests/storage/drives_fixture.h"
#include "tests/storage/storage_fixture.h"
#include "tests/support/cmd_call.h"
#include "tests/support/host_file.h"

namespace {

// Storage numbers of the requests: with the USB drives fitted, 2 names the external one.
constexpr uint8_t kNumInt = 1;
// With the USB drives fitted, storage number 1 reaches the internal drive and 2 the external one;
// numbers 0, 3, 9 and 255 answer out of range in the tests below.
constexpr uint8_t kNumExt = 2;

// Argument builders: each puts the storage number byte first, then a u32 index or a name string,
// in the order the handlers read them.
CmdArgs storage(uint8_t number) { return CmdArgs().u8(number); }
CmdArgs entry(uint8_t number, uint32_t index) { return CmdArgs().u8(number).u32(index); }
CmdArgs named(uint8_t number, const std::string& name) { return CmdArgs().u8(number).str(name); }
// The mode byte sits between number and name: 1 opens for writing and 0 for reading, as the write
// and read tests below show.
CmdArgs open_args(uint8_t number, bool write, const std::string& name) {
  return CmdArgs().u8(number).u8(write ? 1 : 0).str(name);
}

// The whole file as the controller reads it: 58 until a reply without data.
std::string read_remote(size_t* chunks = nullptr) {
  std::string all;
  // The 10000 cap ends the loop if the handler never sends an empty reply; at 246 bytes a reply it
  // still covers files of up to 2460000 bytes.
  for (int i = 0; i < 10000; i++) {
    const CmdReply r = cmd_call(58);
    EXPECT_EQ(r.status, CMD_OK);
    // A failed status, or a payload too short to hold the trailing four-byte S, ends the read so
    // that a failure is never appended as data.
    if (r.status != CMD_OK || r.payload.size() < 4)
      break;
    const size_t n = r.payload.size() - 4;  // S follows the data
    EXPECT_LE(n, 246u);
    // Zero data bytes marks the end of the file and is not counted, so a 1000-byte file gives 5
    // chunks: four of 246 and one of 16.
    if (n == 0)
      break;
    all += r.bytes(0, n);
    if (chunks)
      ++*chunks;
  }
  return all;
}

void host_write(const std::string& path, const std::string& data) {
  // Truncating drops any earlier content, so the file holds exactly data; write errors are not
  // checked.
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << data;
}

// Fixture on the board with its drives mounted, with the remote open file closed on both sides of
// each test.
class RemoteFiles : public DrivesTest {
protected:
  void SetUp() override {
    DrivesTest::SetUp();
    // Cleanup runs after the drives come up, and in TearDown before they go down, so an open
    // remote file and its writer are released while the drive is still mounted.
    cmd_cleanup();
  }
  void TearDown() override {
    cmd_cleanup();
    DrivesTest::TearDown();
  }
  // Host folder at the root of a source's drive, where names without a folder and the log are
  // written; host_dir, where put() writes, is the recording folder below it, reached remotely as
  // "DCIM/...".
  std::string top(int source) const { return sim_drive_host_dir(drive_of_source(source)); }
  // Every name and size on the external drive, top and recording folder.
  std::string listing() const {
    std::string all;
    // recursive_directory_iterator does not follow directory links by default, so the walk stays
    // on the drive and a link shows only its target text.
    for (const auto& e : std::filesystem::recursive_directory_iterator(top(kSourceExternal))) {
      all += e.path().string();
      if (e.is_symlink())
        all += " -> " + std::filesystem::read_symlink(e.path()).string();
      else if (e.is_regular_file())
        all += " " + std::to_string(e.file_size());
      all += "\n";
    }
    return all;
  }
};

TEST_F(RemoteFiles, ListsTheRegularRecordingsOfOneSourceInNameOrder) {
  put(kSourceExternal, "b.MP4", 10);
  put(kSourceExternal, "a.ts", 20);
  put(kSourceExternal, "c.Jpg", 30);
  put(kSourceExternal, "notes.txt", 5);
  // The name is 140 + 4 = 144 characters; the list gives only its first 128, as want shows.
  const std::string longest = std::string(140, 'n') + ".mp4";
  put(kSourceExternal, longest, 40);
  // A folder and a link with recording suffixes, the .txt file and the internal source's file all
  // stay out of the count of 4.
  ASSERT_EQ(::mkdir((host_dir(kSourceExternal) + "/folder.mp4").c_str(), 0755), 0);
  ASSERT_EQ(::symlink("a.ts", (host_dir(kSourceExternal) + "/link.mp4").c_str()), 0);
  put(kSourceInternal, "int.mp4", 7);

  CmdReply r = cmd_call(50, storage(kNumExt));
  ASSERT_EQ(r.status, CMD_OK);
  // Eight bytes: the four-byte count, then the four-byte S.
  ASSERT_EQ(r.payload.size(), 8u) << "count and S";
  EXPECT_EQ(r.word(0), 4u);
  const std::vector<std::string> want = {"a.ts", "b.MP4", "c.Jpg", longest.substr(0, 128)};
  for (uint32_t i = 0; i < want.size(); i++) {
    r = cmd_call(52, entry(kNumExt, i));
    ASSERT_EQ(r.status, CMD_OK) << i;
    EXPECT_EQ(r.text(0), want[i]);
    EXPECT_EQ(r.payload.size(), want[i].size() + 1 + 4) << "name, its terminator and S";
  }
  // The size word follows the name and its terminator: at offset 128 + 1 = 129 for the cut long
  // name, 6 for "b.MP4" and 5 for "d.ts".
  r = cmd_call(55, entry(kNumExt, 3));
  ASSERT_EQ(r.status, CMD_OK);
  EXPECT_EQ(r.word(129), 40u) << "the size of the whole name's file";
  r = cmd_call(55, entry(kNumExt, 1));
  EXPECT_EQ(r.text(0), "b.MP4");
  EXPECT_EQ(r.word(6), 10u);
  // Six bytes of name and terminator, the four-byte size and the four-byte S.
  EXPECT_EQ(r.payload.size(), 6u + 4 + 4);

  // The other source has a list of its own; each query sees the directory as it is.
  EXPECT_EQ(cmd_call(50, storage(kNumInt)).word(0), 1u);
  EXPECT_EQ(cmd_call(52, entry(kNumInt, 0)).text(0), "int.mp4");
  // "d.ts" sorts between "c.Jpg" and the long 'n' name, so it takes index 3 and the long name
  // moves to 4; no refresh call is made first.
  put(kSourceExternal, "d.ts", 1);
  EXPECT_EQ(cmd_call(52, entry(kNumExt, 3)).text(0), "d.ts");
  EXPECT_EQ(cmd_call(55, entry(kNumExt, 3)).word(5), 1u);

  // Past the end and unknown storage numbers: a bare 2.
  struct Case {
    uint8_t op;
    CmdArgs args;
  };
  // After d.ts the external list holds five entries, so index 5 is the first one past the end; the
  // internal list holds one, so index 1 is past it.
  const Case bad[] = {{52, entry(kNumExt, 5)}, {55, entry(kNumExt, 5)}, {52, entry(kNumInt, 1)},
                      {50, storage(0)},        {50, storage(3)},        {52, entry(3, 0)},
                      {55, entry(255, 0)},     {52, entry(kNumExt, 0xFFFFFFFF)}};
  for (const Case& c : bad) {
    r = cmd_call(c.op, c.args);
    EXPECT_EQ(r.status, CMD_OUT_OF_RANGE) << int(c.op);
    EXPECT_TRUE(r.payload.empty()) << int(c.op);
  }
}

TEST_F(RemoteFiles, DiskSpaceInThousandsOfBytesAndTwoZeroWordsAfterAFailure) {
  put(kSourceExternal, "a.mp4", 300000);
  CmdReply r = cmd_call(51, storage(kNumExt));
  ASSERT_EQ(r.status, CMD_OK);
  ASSERT_EQ(r.payload.size(), 12u);
  // Both words are the storage layer's free and total space divided by 1000 and truncated.
  EXPECT_EQ(r.word(0), uint32_t(filesys_free_space(kSourceExternal) / 1000));
  EXPECT_EQ(r.word(4), uint32_t(filesys_total_space(kSourceExternal) / 1000));
  EXPECT_GT(r.word(4), r.word(0));
  EXPECT_GT(r.word(0), 0u);
  {
    // The braces release the lock before the next request is made.
    FilesysLock guard("test", __LINE__);
    filesys_unmount_slot(1);  // the internal drive
  }
  r = cmd_call(51, storage(kNumInt));
  EXPECT_EQ(r.status, CMD_OK);
  // An unmounted source's free space is -1, as the storage tests show, and -1 / 1000 truncates to
  // 0, so the status stays OK with two zero words.
  EXPECT_EQ(r.word(0), 0u) << "-1 / 1000";
  EXPECT_EQ(r.word(4), 0u);
  // An unknown number still sends the two zero words, unlike list requests, whose out-of-range
  // answers carry no payload.
  r = cmd_call(51, storage(9));
  EXPECT_EQ(r.status, CMD_OUT_OF_RANGE);
  ASSERT_EQ(r.payload.size(), 12u);
  EXPECT_EQ(r.word(0), 0u);
  EXPECT_EQ(r.word(4), 0u);
}

TEST_F(RemoteFiles, ReadsAFileWholeAndWritesExactBytes) {
  put(kSourceExternal, "rec.mp4", 1000, 3);
  // The open names the file by its folder, although put() was given only "rec.mp4".
  CmdReply r = cmd_call(56, open_args(kNumExt, false, "DCIM/rec.mp4"));
  ASSERT_EQ(r.status, CMD_OK);
  EXPECT_EQ(r.payload.size(), 4u);
  // The refused write leaves the read position at the start, because the full read that follows
  // still matches the whole file.
  EXPECT_EQ(cmd_call(59, CmdArgs().raw("x")).status, CMD_UNAVAILABLE) << "opened for reading";
  size_t chunks = 0;
  EXPECT_EQ(read_remote(&chunks), bytes(kSourceExternal, "rec.mp4"));
  EXPECT_EQ(chunks, 5u) << "246 bytes a reply";
  EXPECT_EQ(cmd_call(57).status, CMD_OK);
  // The second close finds nothing open; after that, a read answers without even the S word.
  r = cmd_call(57);
  EXPECT_EQ(r.status, CMD_UNAVAILABLE);
  EXPECT_EQ(r.payload.size(), 4u) << "S follows";
  r = cmd_call(58);
  EXPECT_EQ(r.status, CMD_UNAVAILABLE);
  EXPECT_TRUE(r.payload.empty());

  // Written at the top of the storage, with a writer held while it is open.
  const int dirty = filelist_dirty_count();
  // A name without a folder is created at the top of the drive, and one writer is held on the
  // external source until the close.
  ASSERT_EQ(cmd_call(56, open_args(kNumExt, true, "upload.bin")).status, CMD_OK);
  EXPECT_EQ(writers(kSourceExternal), 1);
  EXPECT_EQ(cmd_call(58).status, CMD_UNAVAILABLE) << "opened for writing";
  EXPECT_EQ(cmd_call(59).status, CMD_OK) << "no bytes";
  const std::string data = pattern_bytes(1000, 9);
  // 240-byte pieces stay under the 246-byte reply size; the last piece is 1000 - 4 * 240 = 40
  // bytes.
  for (size_t at = 0; at < data.size(); at += 240)
    ASSERT_EQ(cmd_call(59, CmdArgs().raw(data.substr(at, 240))).status, CMD_OK);
  EXPECT_EQ(cmd_call(57).status, CMD_OK);
  EXPECT_EQ(writers(kSourceExternal), 0);
  EXPECT_TRUE(same_bytes(host_file_text(top(kSourceExternal) + "/upload.bin"), data));
  // The count grows once the written file is closed.
  EXPECT_GT(filelist_dirty_count(), dirty);
  // A second write open starts the file afresh; a new open closes the last one.
  ASSERT_EQ(cmd_call(56, open_args(kNumExt, true, "upload.bin")).status, CMD_OK);
  ASSERT_EQ(cmd_call(59, CmdArgs().raw("xy")).status, CMD_OK);
  ASSERT_EQ(cmd_call(56, open_args(kNumExt, false, "upload.bin")).status, CMD_OK);
  EXPECT_EQ(writers(kSourceExternal), 0);
  EXPECT_EQ(read_remote(), "xy");
  // A recording in the sub-directory can be written too.
  ASSERT_EQ(cmd_call(56, open_args(kNumExt, true, "DCIM/new.mp4")).status, CMD_OK);
  ASSERT_EQ(cmd_call(59, CmdArgs().raw("abc")).status, CMD_OK);
  ASSERT_EQ(cmd_call(57).status, CMD_OK);
  EXPECT_EQ(bytes(kSourceExternal, "new.mp4"), "abc");
  EXPECT_EQ(cmd_call(50, storage(kNumExt)).word(0), 2u);
}

TEST_F(RemoteFiles, AFailedReadOrWriteIsNoEndOfFileAndNoSuccess) {
  put(kSourceExternal, "rec.mp4", 600, 5);
  ASSERT_EQ(cmd_call(56, open_args(kNumExt, false, "DCIM/rec.mp4")).status, CMD_OK);
  // From a 600-byte file, the first read gives a full 246-byte chunk plus S.
  EXPECT_EQ(cmd_call(58).payload.size(), 246u + 4);
  sim_drive_fail_reads(kSimDriveUsbExt, EIO);
  CmdReply r = cmd_call(58);
  EXPECT_EQ(r.status, CMD_FILE_IO) << "an empty reply would read as the end of the file";
  EXPECT_TRUE(r.payload.empty());
  // The failed read did not move on: the next read returns another full chunk.
  EXPECT_EQ(cmd_call(58).payload.size(), 246u + 4) << "the next read goes on";

  ASSERT_EQ(cmd_call(56, open_args(kNumExt, true, "out.bin")).status, CMD_OK);
  sim_drive_fail_writes(kSimDriveUsbExt, ENOSPC);
  // The failed write leaves no trace: the final file is "whole" alone.
  EXPECT_EQ(cmd_call(59, CmdArgs().raw("lost")).status, CMD_FILE_IO);
  sim_drive_short_writes(kSimDriveUsbExt, 3);
  // The handler keeps writing after a short write until all 5 bytes are in.
  EXPECT_EQ(cmd_call(59, CmdArgs().raw("whole")).status, CMD_OK) << "a short write goes on with the rest";
  EXPECT_EQ(cmd_call(57).status, CMD_OK);
  EXPECT_EQ(host_file_text(top(kSourceExternal) + "/out.bin"), "whole");
}

TEST_F(RemoteFiles, NamesThatLeaveTheirFolderAndLinksAreRefusedAndTouchNothing) {
  put(kSourceExternal, "keep.mp4", 100);
  host_write(top(kSourceExternal) + "/top.bin", "top");
  // The canary lies outside the drive's folder and the links reach it by a relative path; the
  // closing checks show no request read through, wrote, renamed or deleted it.
  const std::string canary = board_->host("/canary.txt");
  host_write(canary, "canary");
  const std::filesystem::path rel = std::filesystem::relative(canary, host_dir(kSourceExternal));
  ASSERT_EQ(::symlink(rel.c_str(), (host_dir(kSourceExternal) + "/link.mp4").c_str()), 0);
  ASSERT_EQ(::symlink(rel.c_str(), (top(kSourceExternal) + "/toplink.fw").c_str()), 0);
  ASSERT_EQ(host_file_text(host_dir(kSourceExternal) + "/link.mp4"), "canary") << "the link leads out of the drive";
  // Snapshot of every path, size and link target, compared at the end to show the drive is
  // unchanged.
  const std::string before = listing();

  // What each request answers for a name: delete, rename from, rename to,
  // open to read and to write (kSkip: not tried), firmware update.
  constexpr uint8_t kSkip = 0xFF;
  struct Case {
    std::string name;
    uint8_t del, from, to, read, write;
  };
  const std::string plain(200, 'n');  // a plain name that is not there
  // Most rows expect the same statuses; only DCIM/keep.mp4, the 200-character name and link.mp4
  // differ, in the rename or open answers.
  const Case cases[] = {
      {"", 5, 169, 169, 5, 5},
      {".", 5, 169, 169, 5, 5},
      {"..", 5, 169, 169, 5, 5},
      {"../x", 5, 169, 169, 5, 5},
      {"a/b", 5, 169, 169, 5, 5},
      {"/keep.mp4", 5, 169, 169, 5, 5},
      {"DCIM/../keep.mp4", 5, 169, 169, 5, 5},
      {"DCIM/keep.mp4", 5, 169, 169, 0, 0},  // a recording as 56 takes it; no name in the folder
      {"Other/keep.mp4", 5, 169, 169, 5, 5},
      {"DCIM/x/keep.mp4", 5, 169, 169, 5, 5},
      {"tab\tname.mp4", 5, 169, 169, 5, 5},
      {plain, 5, 5, 0, 5, kSkip},
      {"link.mp4", 5, 5, 2, 5, kSkip},  // a link is never followed, and as a new name it exists
      {"DCIM/link.mp4", 5, 169, 169, 5, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CmdReply r = cmd_call(53, named(kNumExt, c.name));
    EXPECT_EQ(r.status, c.del);
    EXPECT_EQ(r.payload.size(), 4u) << "S follows";
    EXPECT_EQ(cmd_call(54, CmdArgs().u8(kNumExt).str(c.name).str("other.mp4")).status, c.from);
    // Renaming keep.mp4 to the name succeeds only for the plain 200-character name, and the next
    // step renames it back so the final listing still matches.
    r = cmd_call(54, CmdArgs().u8(kNumExt).str("keep.mp4").str(c.name));
    EXPECT_EQ(r.status, c.to);
    if (r.status == CMD_OK)  // put back
      ASSERT_EQ(cmd_call(54, CmdArgs().u8(kNumExt).str(c.name).str("keep.mp4")).status, CMD_OK);
    EXPECT_EQ(cmd_call(56, open_args(kNumExt, false, c.name)).status, c.read);
    // Closes whatever the read open left, with its status ignored, so the write open starts with
    // nothing open.
    cmd_call(57);
    if (c.write != kSkip)
      EXPECT_EQ(cmd_call(56, open_args(kNumExt, true, c.name)).status, c.write);
    // The write open of DCIM/keep.mp4 truncated it; writing the same 100 bytes restores size and
    // content for the listing check.
    if (c.write == CMD_OK) {
      EXPECT_EQ(cmd_call(59, CmdArgs().raw(pattern_bytes(100, 1))).status, CMD_OK);  // what put() wrote
      EXPECT_EQ(cmd_call(57).status, CMD_OK);
    }
    // Request 48 answers FILE_IO for every name in the table, including the one that opens.
    EXPECT_EQ(cmd_call(48, named(kNumExt, c.name)).status, CMD_FILE_IO);
  }
  // A link at the top of the drive is neither read nor written through, and deleting link.mp4 by
  // name answers not found, so the link stays for the listing check.
  EXPECT_EQ(cmd_call(56, open_args(kNumExt, false, "toplink.fw")).status, CMD_FILE_NOT_FOUND);
  EXPECT_EQ(cmd_call(56, open_args(kNumExt, true, "toplink.fw")).status, CMD_FILE_NOT_FOUND);
  EXPECT_EQ(cmd_call(48, named(kNumExt, "toplink.fw")).status, CMD_FILE_IO);
  EXPECT_EQ(cmd_call(53, named(kNumExt, "link.mp4")).status, CMD_FILE_NOT_FOUND);

  EXPECT_EQ(host_file_text(canary), "canary");
  EXPECT_EQ(listing(), before);
  // Every write open was closed, so no writer remains.
  EXPECT_EQ(writers(kSourceExternal), 0);
}

TEST_F(RemoteFiles, RenameAndDeleteInTheRecordingFolder) {
  put(kSourceExternal, "a.mp4", 10, 1);
  put(kSourceExternal, "b.mp4", 20, 2);
  int dirty = filelist_dirty_count();
  EXPECT_EQ(cmd_call(54, CmdArgs().u8(kNumExt).str("a.mp4").str("c.mp4")).status, CMD_OK);
  EXPECT_GT(filelist_dirty_count(), dirty);
  EXPECT_EQ(bytes(kSourceExternal, "c.mp4"), pattern_bytes(10, 1));
  // Renaming onto an existing name is refused and keeps b.mp4's 20 bytes.
  CmdReply r = cmd_call(54, CmdArgs().u8(kNumExt).str("c.mp4").str("b.mp4"));
  EXPECT_EQ(r.status, CMD_OUT_OF_RANGE) << "the new name exists";
  EXPECT_EQ(r.payload.size(), 4u);
  EXPECT_EQ(bytes(kSourceExternal, "b.mp4"), pattern_bytes(20, 2));
  EXPECT_EQ(cmd_call(54, CmdArgs().u8(kNumExt).str("gone.mp4").str("d.mp4")).status, CMD_FILE_NOT_FOUND);
  EXPECT_EQ(cmd_call(54, CmdArgs().u8(3).str("c.mp4").str("d.mp4")).status, CMD_OUT_OF_RANGE);
  dirty = filelist_dirty_count();
  EXPECT_EQ(cmd_call(53, named(kNumExt, "c.mp4")).status, CMD_OK);
  EXPECT_GT(filelist_dirty_count(), dirty);
  EXPECT_FALSE(exists(kSourceExternal, "c.mp4"));
  // A second delete of the same name answers not found.
  EXPECT_EQ(cmd_call(53, named(kNumExt, "c.mp4")).status, CMD_FILE_NOT_FOUND);
  EXPECT_EQ(names(kSourceExternal), std::vector<std::string>{"b.mp4"});
  EXPECT_EQ(writers(kSourceExternal), 0);
}

TEST_F(RemoteFiles, AWriteOpenOfTheFileBeingRecordedAnswers4) {
  ASSERT_EQ(::mkdir(host_dir(kSourceExternal).c_str(), 0755), 0);
  // record_buffer_free is the deleter, so the buffer is freed on every exit, including a failed
  // ASSERT.
  std::unique_ptr<uint8_t, void (*)(uint8_t*)> buffer(record_buffer_alloc(), record_buffer_free);
  ASSERT_NE(buffer, nullptr);
  {
    FilesysLock guard("test", __LINE__);
    ASSERT_GE(filesys_add_writer(kSourceExternal), 0);  // as the record thread holds one
  }
  RecordFile rf;
  // Opens the file through the record layer at its board path and flushes four bytes, so the host
  // copy holds "live" while it is recorded.
  ASSERT_EQ(record_file_open(&rf, "/media/ext/DCIM/live.mp4", buffer.get()), 0);
  ASSERT_EQ(std::fwrite("live", 1, 4, rf.file), 4u);
  ASSERT_EQ(std::fflush(rf.file), 0);
  // Opening for writing is refused with S, adds no writer and leaves the four bytes in place.
  CmdReply r = cmd_call(56, open_args(kNumExt, true, "DCIM/live.mp4"));
  EXPECT_EQ(r.status, CMD_UNAVAILABLE);
  EXPECT_EQ(r.payload.size(), 4u);
  EXPECT_EQ(bytes(kSourceExternal, "live.mp4"), "live") << "not truncated";
  EXPECT_EQ(writers(kSourceExternal), 1) << "the recorder's only";
  ASSERT_EQ(cmd_call(56, open_args(kNumExt, false, "DCIM/live.mp4")).status, CMD_OK) << "reading is fine";
  EXPECT_EQ(read_remote(), "live");
  // Once the recording is closed and its writer dropped, a write open that is closed at once
  // empties the file, showing that a write open truncates.
  record_file_close(&rf, false);
  {
    FilesysLock guard("test", __LINE__);
    filesys_remove_writer(kSourceExternal);
  }
  EXPECT_EQ(cmd_call(56, open_args(kNumExt, true, "DCIM/live.mp4")).status, CMD_OK);
  EXPECT_EQ(cmd_call(57).status, CMD_OK);
  EXPECT_EQ(bytes(kSourceExternal, "live.mp4"), "");
}

TEST_F(RemoteFiles, TheOpenFileGivesWayToAFormatAndToTheCleanup) {
  ASSERT_EQ(cmd_call(56, open_args(kNumExt, true, "w.bin")).status, CMD_OK);
  ASSERT_EQ(writers(kSourceExternal), 1);
  // Closing for the SD card source leaves the external source's file and writer in place.
  remote_file_close_on(kSourceSdCard);
  EXPECT_EQ(writers(kSourceExternal), 1) << "a file on another source stays open";
  // Formatting the external source formats its drive once, leaves it mounted and closes the remote
  // file, returning its writer.
  EXPECT_EQ(filesys_format(kSourceExternal), 0);
  EXPECT_EQ(sim_drive_format_count(kSimDriveUsbExt), 1);
  EXPECT_EQ(filesys_is_mounted(kSourceExternal), 1);
  EXPECT_EQ(writers(kSourceExternal), 0);
  EXPECT_EQ(cmd_call(57).status, CMD_UNAVAILABLE) << "closed by the format";

  ASSERT_EQ(cmd_call(56, open_args(kNumExt, true, "w.bin")).status, CMD_OK);
  ASSERT_EQ(writers(kSourceExternal), 1);
  // Cleanup also closes the open file and returns its writer, which the fixtures rely on.
  cmd_cleanup();
  EXPECT_EQ(writers(kSourceExternal), 0);
  EXPECT_EQ(cmd_call(57).status, CMD_UNAVAILABLE);
}

TEST_F(RemoteFiles, SavesTheLogAtTheTopOfASource) {
  log_printf("a line before the save\n");
  // Kind 0 on storage 2 writes log.txt at the top of the external drive and holds no writer once
  // the request returns.
  CmdReply r = cmd_call(49, CmdArgs().u8(kNumExt).u8(0));
  EXPECT_EQ(r.status, CMD_OK);
  EXPECT_EQ(r.payload.size(), 4u);
  EXPECT_NE(host_file_text(top(kSourceExternal) + "/log.txt").find("a line before the save"), std::string::npos);
  EXPECT_EQ(writers(kSourceExternal), 0);
  // And a controller reads it back.
  ASSERT_EQ(cmd_call(56, open_args(kNumExt, false, "log.txt")).status, CMD_OK);
  EXPECT_EQ(read_remote(), host_file_text(top(kSourceExternal) + "/log.txt"));
  {
    FilesysLock guard("test", __LINE__);
    filesys_unmount_slot(1);
  }
  struct Case {
    uint8_t number, kind, status;
  };
  // Kind 2 and storage 3 are out of range, while the just-unmounted storage 1 fails with FILE_IO;
  // each answer carries S.
  for (const Case& c : {Case{kNumExt, 2, CMD_OUT_OF_RANGE}, Case{3, 0, CMD_OUT_OF_RANGE},
                        Case{kNumInt, 0, CMD_FILE_IO}}) {
    r = cmd_call(49, CmdArgs().u8(c.number).u8(c.kind));
    EXPECT_EQ(r.status, c.status) << int(c.number) << " " << int(c.kind);
    EXPECT_EQ(r.payload.size(), 4u) << "S follows";
  }
}

// With only the SD card fitted (the external USB row has no device), storage 2 names the card.
class RemoteCard : public StorageTest {
protected:
  void SetUp() override {
    StorageTest::SetUp();
    // The card is mounted before cleanup, and TearDown cleans up before the base resets the
    // storage layer.
    mount_card();
    cmd_cleanup();
  }
  void TearDown() override {
    cmd_cleanup();
    StorageTest::TearDown();
  }
};

TEST_F(RemoteCard, StorageTwoNamesTheCardAndOneAnswersWhatItFinds) {
  const std::string dcim = sim_card_host_dir() + "/DCIM";
  std::filesystem::create_directories(dcim);
  host_write(dcim + "/20261213-000.mp4", "12345");
  host_write(dcim + "/20261213-001.ts", "123");
  sim_card_rescan();
  EXPECT_EQ(cmd_call(50, storage(2)).word(0), 2u);
  // Names sort in byte order, so the -001 file is at index 1.
  EXPECT_EQ(cmd_call(55, entry(2, 1)).text(0), "20261213-001.ts");
  CmdReply r = cmd_call(51, storage(2));
  EXPECT_EQ(r.word(4), uint32_t(filesys_total_space(kSourceSdCard) / 1000));
  EXPECT_GT(r.word(4), 0u);
  ASSERT_EQ(cmd_call(56, open_args(2, false, "DCIM/20261213-000.mp4")).status, CMD_OK);
  EXPECT_EQ(read_remote(), "12345");
  // Storage 1: nothing there.
  EXPECT_EQ(cmd_call(50, storage(1)).word(0), 0u);
  EXPECT_EQ(cmd_call(52, entry(1, 0)).status, CMD_OUT_OF_RANGE);
  r = cmd_call(51, storage(1));
  EXPECT_EQ(r.status, CMD_OK);
  EXPECT_EQ(r.word(0), 0u);
  EXPECT_EQ(r.word(4), 0u);
  EXPECT_EQ(cmd_call(56, open_args(1, false, "DCIM/20261213-000.mp4")).status, CMD_FILE_NOT_FOUND);
  EXPECT_EQ(cmd_call(49, CmdArgs().u8(1).u8(0)).status, CMD_FILE_IO);
}

}  // namespace
