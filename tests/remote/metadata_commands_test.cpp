// The metadata blocks a controller loads (opcodes 25/26 and 45/46) and the
// recording file name it sets (24), in process.
#include <gtest/gtest.h>

#include <string>

#include "core/metadata.h"
#include "core/param_store.h"
#include "core/test_access.h"
#include "remote/cmd_status.h"
#include "tests/support/cmd_call.h"
#include "tests/support/host_file.h"
#include "tests/support/param_fixture.h"

namespace {

// The block's bytes and enabled flag, copied out so the checks compare plain values rather than
// references into the shared metadata state.
struct Block {
  std::string data;
  int enabled;
};

// Holds metadata_mutex for the whole copy, so the bytes and the flag come from the same moment.
Block block(MetadataKind kind) {
  std::lock_guard<std::mutex> g(metadata_mutex());
  const MetadataBlock& b = metadata_block(kind);
  return {std::string(b.data.begin(), b.data.end()), b.enabled};
}

// The block one parameterised run works on, with its load and enable opcodes: 25 and 26 for the
// recording block, 45 and 46 for the snapshot block.
struct Kind {
  MetadataKind kind;
  uint8_t load, enable;
};

class MetadataCommands : public ::testing::TestWithParam<Kind> {
protected:
  // Both blocks are emptied so each run starts from no data and not enabled. TearDown repeats this
  // so the next test starts clean too.
  void SetUp() override {
    metadata_clear(kMetadataRecording);
    metadata_clear(kMetadataSnapshot);
  }
  void TearDown() override { SetUp(); }
};

TEST_P(MetadataCommands, LoadedInPiecesEnabledAfterwardsAndBoundedAt64KiB) {
  const Kind k = GetParam();
  // The block this run never loads. The check after the first load shows that loading one block
  // leaves the other empty.
  const MetadataKind other = k.kind == kMetadataRecording ? kMetadataSnapshot : kMetadataRecording;
  CmdReply r = cmd_call(k.load, CmdArgs().raw("abc"));
  EXPECT_EQ(r.status, CMD_OK);
  // An accepted load answers a four-byte payload, while the refused requests further down answer
  // none.
  EXPECT_EQ(r.payload.size(), 4u) << "S";
  EXPECT_EQ(cmd_call(k.enable, CmdArgs().u8(1)).status, CMD_OK);
  EXPECT_EQ(block(k.kind).data, "abc");
  EXPECT_EQ(block(k.kind).enabled, 1);
  EXPECT_EQ(block(other).data, "") << "the other block stays";
  // More data disables the block until the next enable.
  EXPECT_EQ(cmd_call(k.load, CmdArgs().raw(std::string("d\0e", 3))).status, CMD_OK);
  // The appended "d\0e" keeps its inner zero byte, because the block holds raw bytes and not a C
  // string: "abc" plus 3 bytes gives 6.
  EXPECT_EQ(block(k.kind).data, std::string("abcd\0e", 6));
  EXPECT_EQ(block(k.kind).enabled, 0);
  // Only 0 and 1 are accepted by enable. A value of 2, or no argument at all, is refused and
  // leaves the flag at 0.
  r = cmd_call(k.enable, CmdArgs().u8(2));
  EXPECT_EQ(r.status, CMD_OUT_OF_RANGE);
  EXPECT_TRUE(r.payload.empty());
  EXPECT_EQ(cmd_call(k.enable).status, CMD_MISSING_ARGUMENT);
  EXPECT_EQ(block(k.kind).enabled, 0);
  // An empty load empties it.
  EXPECT_EQ(cmd_call(k.enable, CmdArgs().u8(1)).status, CMD_OK);
  // A load with no data clears the stored bytes and the enabled flag alike.
  EXPECT_EQ(cmd_call(k.load).status, CMD_OK);
  EXPECT_EQ(block(k.kind).data, "");
  EXPECT_EQ(block(k.kind).enabled, 0);
  // Up to 64 KiB in requests of 250 bytes; a byte more is refused and changes nothing.
  std::string all;
  // 65536 bytes take 262 full pieces of 250 bytes (65500) and a last piece of 36. The letters
  // cycle A to Z, so a piece stored out of place would not match.
  for (int i = 0; all.size() < 65536; i++) {
    const std::string piece(std::min<size_t>(250, 65536 - all.size()), char('A' + i % 26));
    // ASSERT stops at the first refused piece and reports how many bytes were stored before it.
    ASSERT_EQ(cmd_call(k.load, CmdArgs().raw(piece)).status, CMD_OK) << all.size();
    all += piece;
  }
  EXPECT_EQ(cmd_call(k.enable, CmdArgs().u8(1)).status, CMD_OK);
  // One byte past 65536 is refused with CMD_NO_MEMORY and no payload. Unlike an accepted load,
  // this refusal leaves the block enabled.
  r = cmd_call(k.load, CmdArgs().raw("z"));
  EXPECT_EQ(r.status, CMD_NO_MEMORY);
  EXPECT_TRUE(r.payload.empty());
  EXPECT_EQ(block(k.kind).data, all);
  EXPECT_EQ(block(k.kind).enabled, 1);
  // For the recording block, metadata_recording_block() reports the same full 65536 bytes.
  if (k.kind == kMetadataRecording)
    EXPECT_EQ(metadata_recording_block().size(), 65536u);
}

// Each test runs twice, once per block with its own opcode pair.
INSTANTIATE_TEST_SUITE_P(Blocks, MetadataCommands,
                         ::testing::Values(Kind{kMetadataRecording, 25, 26}, Kind{kMetadataSnapshot, 45, 46}));

// Opcode 24 with the settings store loaded from a fresh board's flash.
class RecordingFilename : public ParamFixture {
protected:
  // Reads the file name straight from the fixture's parameter block, not through a command.
  std::string value() const { return block_.recording_filename; }
};

TEST_F(RecordingFilename, UnderEightyPrintableCharactersAreStoredAndNothingElse) {
  struct Case {
    std::string text;
    uint8_t status;
  };
  // The cases mark the limits: 79 characters pass and 80 are refused. CR/LF, tab and DEL are
  // refused. Empty text, spaces and '/' are accepted.
  const Case cases[] = {
      {"clip-7", CMD_OK},
      {std::string(79, 'x'), CMD_OK},
      {std::string(80, 'y'), CMD_OUT_OF_RANGE},
      {"a\r\nSerial.BaudRate = 50", CMD_OUT_OF_RANGE},
      {"tab\there", CMD_OUT_OF_RANGE},
      {"del\x7f", CMD_OUT_OF_RANGE},
      {"", CMD_OK},
      {"site 4 / camera 2", CMD_OK},
  };
  // After each case the expected value is the last accepted text, because a refused case must
  // leave the earlier value in place.
  std::string stored = value();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const CmdReply r = cmd_call(24, CmdArgs().str(c.text));
    EXPECT_EQ(r.status, c.status);
    // Accepted requests answer four bytes and refused ones answer nothing.
    EXPECT_EQ(r.payload.size(), c.status == CMD_OK ? 4u : 0u);
    if (c.status == CMD_OK)
      stored = c.text;
    EXPECT_EQ(value(), stored);
  }
  // A lone newline is refused as well. This matters because the config written next holds one
  // setting per line.
  ASSERT_EQ(cmd_call(24, CmdArgs().str("a\nSerial.BaudRate = 50")).status, CMD_OUT_OF_RANGE);
  const std::string path = board_.host("/config.txt");
  // Writes the settings to the board's /config.txt, which is then read back through its host path.
  // The name kept is the last accepted case, "site 4 / camera 2", on a CRLF-ended line.
  ASSERT_EQ(param_write_config("/config.txt"), 0);
  const std::string config = host_file_text(path);
  EXPECT_NE(config.find("Recording.Filename = site 4 / camera 2\r\n"), std::string::npos) << config;
  EXPECT_EQ(config.find("BaudRate = 50"), std::string::npos) << config;
  // Setting the file name leaves no settings group marked as changed.
  EXPECT_EQ(param_changed_groups(), 0u) << "nothing to apply";
}

}  // namespace
