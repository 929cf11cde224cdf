// The recorder, playback, display and menu commands in process: the command
// processor runs a request on the test's thread while the user interface
// (its dispatcher on a thread of its own, or the test standing in for it)
// takes the keys the handler posts.
#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/gpio.h"
#include "core/soc.h"
#include "core/stream.h"
#include "core/thread_access.h"
#include "display/display_env.h"
#include "display/display_wakeup.h"
#include "display/playback_control.h"
#include "display/test_access.h"
#include "platform/sim/board_settings.h"
#include "record/filesys.h"
#include "record/record_name.h"
#include "remote/cmd_handlers.h"
#include "remote/cmd_status.h"
#include "tests/support/ui_fixture.h"
#include "ui/test_access.h"
#include "ui/ui_storage.h"
#include "ui/ui_verdict.h"

namespace {

using osd_test::eventually;

struct Reply {
  // Starts at 0xFF until call() copies in the status from the reply.
  uint8_t status = 0xFF;
  std::vector<uint8_t> payload;
  uint32_t word() const {
    // Reads the last four payload bytes little-endian, the status word after the file name. For
    // example, 01 02 00 00 gives 0x201.
    uint32_t v = 0;
    for (size_t i = 0; i < 4 && i < payload.size(); i++)
      v |= uint32_t(payload[payload.size() - 4 + i]) << (8 * i);
    return v;
  }
  // The string at the start of the payload.
  std::string text(size_t at = 0) const {
    // The text runs up to the first zero byte, or to the end of the payload if there is none.
    auto end = std::find(payload.begin() + long(at), payload.end(), 0);
    return {payload.begin() + long(at), end};
  }
};

// One request through the processor, as the serial thread runs it.
Reply call(uint8_t op, const std::vector<uint8_t>& args = {}) {
  // Builds the request just as a controller would, then decodes it in place just as the serial
  // thread would.
  CmdPacket rq;
  pkt_init_request(&rq, op);
  pkt_put_bytes(&rq, args.data(), args.size());
  pkt_append_checksum(&rq);
  pkt_cobs_encode(&rq);
  // wr points at the delimiter written by the encoding, so the frame length is wr + 1.
  const size_t length = size_t(rq.wr) + 1;
  pkt_decode_frame(&rq, length);
  EXPECT_EQ(0, rq.error);
  // Consumes TYPE so that cmd_exec next reads the opcode.
  EXPECT_EQ(kCmdRequest, pkt_get_u8(&rq));
  CmdPacket reply;
  pkt_init_reply(&reply);
  cmd_exec(&rq, &reply);
  Reply r;
  // The reply carries no checksum here, so its payload runs from byte 3 (after the code byte, TYPE
  // and status) up to wr.
  r.status = reply.bytes[2];
  r.payload.assign(reply.bytes + 3, reply.bytes + reply.wr);
  return r;
}

// Appends the string and its zero terminator after the leading argument bytes.
std::vector<uint8_t> with_str(std::vector<uint8_t> head, const std::string& s) {
  head.insert(head.end(), s.begin(), s.end());
  head.push_back(0);
  return head;
}

// How many times the key appears in the history of posted keys.
size_t posted(uint32_t key) {
  const std::vector<uint32_t> h = dvr_post_key_history();
  return size_t(std::count(h.begin(), h.end(), key));
}

class RecorderCommands : public osd_test::UiBoard {
 protected:
  // Resets the command module, the storage state, the key history, the seek request and the
  // display mode. It then sets storage to Ask, TS and 4 Mbit/s, so a test can tell what a command
  // changed.
  void SetUp() override {
    UiBoard::SetUp();
    cmd_cleanup();
    cmd_init(nullptr);
    filesys_reset();
    dvr_post_key_history_clear();
    playback_control().seek.store(kPlaybackSeekNone);
    getDisplayEnv()->mode.store(kDisplayPassthru);
    ParamBlock& p = board.params;
    p.recording_storage_device = kStorageAsk;
    p.video[0].stream_mode = StreamMode_H264_TS;
    p.video[0].bit_rate = 4000000;
  }
  void TearDown() override {
    if (stand_in_.joinable())
      stand_in_.join();
    UiBoard::TearDown();
    // Clears every bit of the DVR status word, using value 0 under an all-ones mask.
    set_dvr_status(0, ~0u, nullptr);
    cmd_cleanup();
  }

  // The user interface's part, played by the test: it takes the key, answers
  // with a verdict and (when given) publishes a file name, in the order asked.
  void interface_answers(uint32_t key, bool started, const char* name, bool name_first = false) {
    // If the key never arrives, the thread returns without answering, and the command then meets
    // no answer at all.
    stand_in_ = std::thread([=] {
      if (!eventually([key] { return ui_pending_key() == key; }))
        return;
      ui_pending_key_clear();
      // name_first publishes the name before the verdict, which is the order the record thread can
      // produce.
      if (name && name_first)
        record_name_publish(name);
      ui_verdict_publish(started);
      if (name && !name_first)
        record_name_publish(name);
    });
  }
  // The dispatcher runs step after step until the test ends (quit).
  void run_interface() {
    // Runs the real dispatcher until the quit code leaves kQuitRunning.
    run([] {
      while (quit_code_get() == kQuitRunning)
        dvr_ui_step();
      return 0;
    });
  }

  std::thread stand_in_;
};

// ---- storage numbers -----------------------------------------------------------------

struct StorageCase {
  bool external_drive;  // the board has an external USB drive
  unsigned number;
  int kind;    // for 20 and 41
  int source;  // for every other storage command
};
// Lets gtest print each storage case readably in test names and failure messages.
void PrintTo(const StorageCase& c, std::ostream* os) {
  *os << (c.external_drive ? "external drive, " : "no external drive, ") << c.number;
}

class StorageNumbers : public RecorderCommands, public ::testing::WithParamInterface<StorageCase> {};

TEST_P(StorageNumbers, NameTheStorageTheBoardHas) {
  const StorageCase& c = GetParam();
  ASSERT_EQ(0, board_setting_set("usb_ext", c.external_drive ? "8G" : "none"));
  // Storage is probed again after the USB setting changes, so the numbers follow the board's
  // current drives.
  filesys_reset();
  EXPECT_EQ(c.kind, cmd_storage_kind(c.number));
  EXPECT_EQ(c.source, cmd_storage_source(c.number));
}

// Without an external drive, 2 names the SD card, the only storage there is.
INSTANTIATE_TEST_SUITE_P(Cases, StorageNumbers,
                         ::testing::Values(StorageCase{false, 1, kStorageInt, kSourceInternal},
                                           StorageCase{false, 2, kStorageMmc, kSourceSdCard},
                                           StorageCase{false, 3, kStorageBoth, -1},
                                           StorageCase{true, 2, kStorageExt, kSourceExternal},
                                           StorageCase{true, 1, kStorageInt, kSourceInternal},
                                           StorageCase{false, 0, -1, -1}, StorageCase{true, 4, -1, -1}));

// ---- starting a recording or a snapshot -------------------------------------------------

TEST_F(RecorderCommands, AnAcceptedStartAnswersTheNewFilesNameAndSetsTheBit) {
  interface_answers(0x1, true, "/media/mmc/DCIM/20261213-004.mp4");
  // The arguments are storage 2, format 0 and the bit rate 0x03E8 little-endian: 1000 kbit/s,
  // stored as 1000000 bit/s. The answer is the base name of the published path.
  Reply r = call(20, {2, 0, 0xE8, 0x03});  // SD card, MP4, 1000 kbit/s
  EXPECT_EQ(CMD_OK, r.status);
  EXPECT_EQ("20261213-004.mp4", r.text());
  EXPECT_EQ(kDvrRecording, r.word() & kDvrRecording);
  EXPECT_EQ(kStorageMmc, board.params.recording_storage_device);
  EXPECT_EQ(1000000u, board.params.video[0].bit_rate);
  EXPECT_EQ(StreamMode_H264_MP4, board.params.video[0].stream_mode);
}

TEST_F(RecorderCommands, ANamePublishedBeforeTheVerdictArrivesIsStillTheAnswer) {
  // The record thread may name its file while the interface is still busy
  // with the key: the name must not be lost between the two waits.
  interface_answers(0x1, true, "/media/mmc/DCIM/20261213-007.ts", true);
  // Format 1 keeps the TS stream mode. Only the name's arrival order differs from the test above.
  Reply r = call(20, {2, 1, 0, 0});
  EXPECT_EQ(CMD_OK, r.status);
  EXPECT_EQ("20261213-007.ts", r.text());
}

TEST_F(RecorderCommands, ALateNameAnswersUnknownAndTheRecordingBitIsSet) {
  interface_answers(0x1, true, nullptr);
  Reply r = call(20, {2, 7, 0, 0});  // format 7 leaves the stream mode
  EXPECT_EQ(CMD_OK, r.status);
  // When no name is published, the handler answers the text "unknown" while the start still counts
  // as accepted.
  EXPECT_EQ("unknown", r.text());
  EXPECT_EQ(kDvrRecording, get_dvr_status() & kDvrRecording);
  EXPECT_EQ(StreamMode_H264_TS, board.params.video[0].stream_mode);
}

TEST_F(RecorderCommands, ARefusedStartAnswers4AndRestoresTheStorageSetting) {
  interface_answers(0x1, false, nullptr);
  // 0x2710 is 10000 kbit/s. The refusal restores the storage setting to Ask but keeps the bit rate
  // and the MP4 format.
  Reply r = call(20, {1, 0, 0x10, 0x27});  // internal storage, 10000 kbit/s
  EXPECT_EQ(CMD_UNAVAILABLE, r.status);
  EXPECT_TRUE(r.payload.empty());
  EXPECT_EQ(0u, get_dvr_status() & kDvrRecording);
  EXPECT_EQ(kStorageAsk, board.params.recording_storage_device);
  // The Part keeps the bit rate and the format of a refused request.
  EXPECT_EQ(10000000u, board.params.video[0].bit_rate);
  EXPECT_EQ(StreamMode_H264_MP4, board.params.video[0].stream_mode);
}

TEST_F(RecorderCommands, AStartNobodyTakesUpIsWithdrawnAndAnswers4) {
  Reply r = call(20, {2, 0, 0, 0});
  EXPECT_EQ(CMD_UNAVAILABLE, r.status);
  EXPECT_EQ(0u, ui_pending_key()) << "the record key stays behind for a later start";
  EXPECT_EQ(kStorageAsk, board.params.recording_storage_device);
  EXPECT_EQ(0u, get_dvr_status() & kDvrRecording);
}

TEST_F(RecorderCommands, AnUnknownStorageAnswers2AndKeepsBitRateAndFormat) {
  // Storage 4 is refused before the record key (0x1) is posted, yet the bit rate 0x0320 (800
  // kbit/s) is still written.
  Reply r = call(20, {4, 1, 0x20, 0x03});
  EXPECT_EQ(CMD_OUT_OF_RANGE, r.status);
  EXPECT_EQ(0u, posted(0x1));
  EXPECT_EQ(800000u, board.params.video[0].bit_rate);
  EXPECT_EQ(StreamMode_H264_TS, board.params.video[0].stream_mode);
  EXPECT_EQ(kStorageAsk, board.params.recording_storage_device);
}

// The format asked for is the recording's container ("Recording.Format",
// which the record thread follows), whether sound is recorded stays as set,
// and other formats leave it. Storage 4 answers 2 and keeps the format.
TEST_F(RecorderCommands, TheFormatAskedForIsTheContainerRecorded) {
  struct Case {
    uint8_t before, format, after;
  };
  // Format 0 or 1 sets bit 0 of recording_format and leaves bit 1: 2 asked 1 gives 3, and 3 asked
  // 0 gives 2. Formats 7, 2 and 255 change nothing.
  const Case cases[] = {{0, 1, 1}, {1, 0, 0}, {2, 1, 3}, {3, 0, 2}, {1, 7, 1}, {2, 2, 2}, {0, 255, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.before) + " asked " + std::to_string(c.format));
    board.params.recording_format = c.before;
    EXPECT_EQ(CMD_OUT_OF_RANGE, call(20, {4, c.format, 0, 0}).status);
    EXPECT_EQ(c.after, board.params.recording_format);
  }
}

TEST_F(RecorderCommands, TheDispatcherRefusesWithoutSignalOrStorageBeforeItsMessage) {
  run_interface();
  // Video status 0 means no signal. The real dispatcher refuses, shows its message, and the
  // storage setting goes back to Ask.
  captureSetVideoStatus(0);
  EXPECT_EQ(CMD_UNAVAILABLE, call(20, {2, 0, 0, 0}).status);
  ASSERT_TRUE(eventually([] { return ui_screen_model().message == "No video signal"; }));
  EXPECT_EQ(kStorageAsk, board.params.recording_storage_device);
  // Closes the message box, so the next refusal's message can be told apart from this one.
  press(0x80);  // closes the box
  ASSERT_TRUE(eventually([] { return ui_screen_model().message.empty(); }));
  // A signal, but no card mounted on this board.
  captureSetVideoStatus(1);
  EXPECT_EQ(CMD_UNAVAILABLE, call(20, {2, 0, 0, 0}).status);
  ASSERT_TRUE(eventually([] { return ui_screen_model().message == "No SD Card storage device"; }));
  EXPECT_EQ(0u, get_dvr_status() & kDvrRecording);
  press(0x80);
}

struct SnapshotCase {
  uint8_t storage, quality;
  uint32_t video;  // the input status word
  uint8_t status;
  uint8_t quality_after;
};
void PrintTo(const SnapshotCase& c, std::ostream* os) {
  *os << "storage " << int(c.storage) << " quality " << int(c.quality) << " input " << c.video;
}

class SnapshotArguments : public RecorderCommands, public ::testing::WithParamInterface<SnapshotCase> {};

TEST_P(SnapshotArguments, AreCheckedBeforeAnyKey) {
  const SnapshotCase& c = GetParam();
  board.params.video[1].jpeg_quality = 50;
  captureSetVideoStatus(c.video);
  // Quality 1 and 98 are refused and leave 50. Quality 97 and 2 are stored even though the request
  // then fails, on no video or on storage 0. No snapshot key is posted in any case.
  EXPECT_EQ(c.status, call(41, {c.storage, c.quality}).status);
  EXPECT_EQ(c.quality_after, board.params.video[1].jpeg_quality);
  EXPECT_EQ(0u, posted(0x4));
  EXPECT_EQ(kStorageAsk, board.params.recording_storage_device);
}

INSTANTIATE_TEST_SUITE_P(Cases, SnapshotArguments,
                         ::testing::Values(SnapshotCase{2, 1, 1, CMD_OUT_OF_RANGE, 50},
                                           SnapshotCase{2, 98, 1, CMD_OUT_OF_RANGE, 50},
                                           SnapshotCase{2, 97, 0, CMD_NO_VIDEO, 97},
                                           SnapshotCase{0, 2, 1, CMD_OUT_OF_RANGE, 2}));

TEST_F(RecorderCommands, ASnapshotAnswersItsNameOrARefusal) {
  captureSetVideoStatus(1);
  board.params.video[1].jpeg_quality = 50;
  interface_answers(0x4, true, "/media/mmc/DCIM/20261213-002.jpg");
  // Storage 3 names both storages and stays set after success. Quality 0 leaves the stored 50.
  Reply r = call(41, {3, 0});
  EXPECT_EQ(CMD_OK, r.status);
  EXPECT_EQ("20261213-002.jpg", r.text());
  EXPECT_EQ(50, board.params.video[1].jpeg_quality);
  EXPECT_EQ(kStorageBoth, board.params.recording_storage_device);
  stand_in_.join();
  board.params.recording_storage_device = kStorageAsk;
  interface_answers(0x4, false, nullptr);
  EXPECT_EQ(CMD_UNAVAILABLE, call(41, {2, 0}).status);
  EXPECT_EQ(kStorageAsk, board.params.recording_storage_device);
}

// ---- display and power ------------------------------------------------------------------

TEST_F(RecorderCommands, DisplayModesGoBothWays) {
  const int modes[] = {kDisplayPassthru, kDisplayPassthruSd, kDisplayIdle, kDisplayColorbars, kDisplayPowerOff};
  // Remote values 0 to 4 map to the five modes in order. Each accepted change wakes the display
  // once, and opcode 9 answers the value back as the first of five bytes.
  for (uint8_t remote = 0; remote < 5; remote++) {
    const int wakes = display_wakeup_count();
    EXPECT_EQ(CMD_OK, call(5, {remote}).status);
    EXPECT_EQ(modes[remote], getDisplayEnv()->mode.load());
    EXPECT_EQ(wakes + 1, display_wakeup_count());
    Reply r = call(9);
    ASSERT_EQ(5u, r.payload.size());
    EXPECT_EQ(remote, r.payload[0]);
  }
  EXPECT_EQ(CMD_OUT_OF_RANGE, call(5, {5}).status);
  EXPECT_EQ(kDisplayPowerOff, getDisplayEnv()->mode.load());
  // Stream mode: 5 changes nothing, 9 answers Passthru's value.
  getDisplayEnv()->mode.store(kDisplayStream);
  EXPECT_EQ(CMD_UNAVAILABLE, call(5, {3}).status);
  EXPECT_EQ(kDisplayStream, getDisplayEnv()->mode.load());
  EXPECT_EQ(0, call(9).payload.at(0));
}

TEST_F(RecorderCommands, LowPowerLevels) {
  // Only levels 0 to 2 are accepted. Level 1 turns the display off without asking for GPIO sleep,
  // and level 2 asks for both.
  EXPECT_EQ(CMD_OUT_OF_RANGE, call(6, {3}).status);
  EXPECT_EQ(0, display_power_off());
  EXPECT_EQ(CMD_OK, call(6, {1}).status);
  EXPECT_EQ(1, display_power_off());
  EXPECT_FALSE(gpio_sleep_requested());
  EXPECT_EQ(CMD_OK, call(6, {0}).status);
  EXPECT_EQ(0, display_power_off());
  EXPECT_EQ(CMD_OK, call(6, {2}).status);
  EXPECT_EQ(1, display_power_off());
  EXPECT_TRUE(gpio_sleep_requested());
  // Turns the display back on so later tests start powered.
  call(6, {0});
}

// ---- playback ------------------------------------------------------------------------------

struct SeekCase {
  int32_t seek;      // the player's seek request now
  uint8_t direction;
  uint32_t key;      // posted, 0 none
  uint8_t state;     // what 39 answers before
};
void PrintTo(const SeekCase& c, std::ostream* os) {
  *os << "seek " << c.seek << " direction " << int(c.direction);
}

class SeekCommands : public RecorderCommands, public ::testing::WithParamInterface<SeekCase> {};

TEST_P(SeekCommands, PostTheKeyThatTogglesThePlayer) {
  const SeekCase& c = GetParam();
  set_dvr_status(kDvrPlaying, kDvrPlaying, nullptr);
  board.params.recording_seek_amount = 5;
  playback_control().seek.store(c.seek);
  // Opcode 39 reports 0 with no seek, 1 while fast-forwarding and 2 while rewinding.
  EXPECT_EQ(c.state, call(39).payload.at(0));
  // Direction 1 posts 0x800 and direction 2 posts 0x1000, unless that seek is already running.
  // Direction 0 posts the key of the running seek, which toggles it off.
  EXPECT_EQ(CMD_OK, call(36, {c.direction}).status);
  if (c.key == 0) {
    EXPECT_TRUE(dvr_post_key_history().empty());
    return;
  }
  EXPECT_EQ(std::vector<uint32_t>{c.key}, dvr_post_key_history());
  // Starting a seek asks for the continuous kind; stopping leaves the amount.
  EXPECT_EQ(c.direction != 0 ? 0 : 5, board.params.recording_seek_amount);
}

INSTANTIATE_TEST_SUITE_P(Cases, SeekCommands,
                         ::testing::Values(SeekCase{kPlaybackSeekNone, 1, 0x800, 0},
                                           SeekCase{kPlaybackFastForward, 1, 0, 1},  // already: nothing
                                           SeekCase{kPlaybackFastRewind, 1, 0x800, 2},
                                           SeekCase{kPlaybackSeekNone, 2, 0x1000, 0},
                                           SeekCase{kPlaybackFastRewind, 0, 0x1000, 2},
                                           SeekCase{kPlaybackFastForward, 0, 0x800, 1},
                                           SeekCase{kPlaybackSeekNone, 0, 0, 0},
                                           SeekCase{90000 * 5, 0, 0, 0}));  // a jump is no seek state

TEST_F(RecorderCommands, SeekWithAnUnknownDirectionAnswers2) {
  set_dvr_status(kDvrPlaying, kDvrPlaying, nullptr);
  EXPECT_EQ(CMD_OUT_OF_RANGE, call(36, {3}).status);
  EXPECT_TRUE(dvr_post_key_history().empty());
}

TEST_F(RecorderCommands, PlaySpeedStoresTheStepClampedToOneByte) {
  // The step is an int16 sent little-endian. Its sign picks the key (0x800 forward, 0x1000 back)
  // and its size is clamped to 255. For example, -32768 gives 255 with 0x1000.
  set_dvr_status(kDvrPlaying, kDvrPlaying, nullptr);
  const struct {
    int16_t step;
    uint8_t amount;
    uint32_t key;
  } cases[] = {{3, 3, 0x800}, {-7, 7, 0x1000}, {256, 255, 0x800}, {-32768, 255, 0x1000}, {255, 255, 0x800}};
  for (const auto& c : cases) {
    board.params.recording_seek_amount = 1;
    const uint16_t w = uint16_t(c.step);
    EXPECT_EQ(CMD_OK, call(31, {uint8_t(w), uint8_t(w >> 8)}).status);
    EXPECT_EQ(c.amount, board.params.recording_seek_amount) << c.step;
    EXPECT_EQ(c.key, dvr_post_key_last()) << c.step;
  }
  dvr_post_key_history_clear();
  board.params.recording_seek_amount = 9;
  // A step of 0 posts nothing and leaves the stored amount at 9.
  EXPECT_EQ(CMD_OK, call(31, {0, 0}).status);
  EXPECT_EQ(9, board.params.recording_seek_amount);
  EXPECT_TRUE(dvr_post_key_history().empty());
}

TEST_F(RecorderCommands, PlayAndViewRefuseNamesThatAreNotOnePlainComponent) {
  // A name must be one non-empty component: not "." or "..", with no '/' and no newline. Opcodes
  // 32 and 40 both refuse these.
  for (const char* name : {"", ".", "..", "../x", "a/b", "/etc/passwd", "a\nb"}) {
    EXPECT_EQ(CMD_OUT_OF_RANGE, call(32, with_str({2}, name)).status) << name;
    EXPECT_EQ(CMD_OUT_OF_RANGE, call(40, with_str({2}, name)).status) << name;
  }
  // Storage 3 is refused for play.
  EXPECT_EQ(CMD_OUT_OF_RANGE, call(32, with_str({3}, "a.mp4")).status);
  // A good name on storage that is not mounted.
  EXPECT_EQ(CMD_FILE_NOT_FOUND, call(32, with_str({2}, "a.mp4")).status);
  EXPECT_EQ(CMD_FILE_NOT_FOUND, call(40, with_str({1}, "a.jpg")).status);
  EXPECT_TRUE(dvr_post_key_history().empty());
  EXPECT_EQ(0u, get_dvr_status() & (kDvrPlaying | kDvrSnapshotView));
}

// A name as long as a request carries names the file to play or view: its
// path on the card is not cut (it once was, at 256 bytes, answering 6).
TEST_F(RecorderCommands, PlayAndViewTakeNamesAsLongAsARequestCarries) {
  // Storage ticks mount the card only while the user interface counts as started. Up to three
  // ticks are allowed for the SD card to appear.
  ui_set_started(true);  // the storage tick mounts once the user interface runs
  for (int i = 0; i < 3 && !filesys_is_mounted(kSourceSdCard); ++i)
    fileSysTick(&board.params);
  ui_set_started(false);
  ASSERT_EQ(1, filesys_is_mounted(kSourceSdCard));
  struct Case {
    uint8_t op;
    const char* suffix;
    uint32_t key;
  };
  for (const Case& c : {Case{32, ".mp4", DVR_KEY_PLAY_FILE}, Case{40, ".jpg", DVR_KEY_VIEW_SNAPSHOT}}) {
    // A 240-character name: with the storage byte and terminator it fills most of a request.
    const std::string name = std::string(236, 'x') + c.suffix;
    SCOPED_TRACE(name);
    const std::string host = board_.host("/sim/card/DCIM/" + name);
    std::filesystem::create_directories(std::filesystem::path(host).parent_path());
    // Creates the file under the simulated card, so the handler finds it on disk.
    std::ofstream(host) << "x";
    // Clears the status word so each command starts from an idle recorder.
    set_dvr_status(0, ~0u, nullptr);
    EXPECT_EQ(CMD_OK, call(c.op, with_str({2}, name)).status);
    EXPECT_EQ(c.key, dvr_post_key_last());
    EXPECT_EQ(name, ui_layout().play_name);
  }
}

TEST_F(RecorderCommands, StateCommandsPostTheirKeysOrSetTheirStates) {
  set_dvr_status(kDvrRecording, kDvrRecording, nullptr);
  // Opcodes 22 and 23 only flip the paused flag. Opcode 21 posts 0x2 and clears both recording
  // bits.
  EXPECT_EQ(CMD_OK, call(22).status);
  EXPECT_EQ(1, ui_state().paused.load());
  EXPECT_EQ(CMD_OK, call(23).status);
  EXPECT_EQ(0, ui_state().paused.load());
  EXPECT_EQ(CMD_OK, call(21).status);
  EXPECT_EQ(0x2u, dvr_post_key_last());
  EXPECT_EQ(0u, get_dvr_status() & (kDvrRecording | kDvrRecordingPaused));
  set_dvr_status(kDvrPlaying, kDvrPlaying, nullptr);
  EXPECT_EQ(CMD_OK, call(34).status);
  EXPECT_EQ(kPlaybackPaused, playback_pause_state());
  EXPECT_EQ(CMD_OK, call(35).status);
  EXPECT_EQ(kPlaybackPlaying, playback_pause_state());
  set_dvr_status(kDvrSnapshotView, kDvrSnapshotView | kDvrPlaying, nullptr);
  dvr_post_key_history_clear();
  EXPECT_EQ(CMD_OK, call(43).status);
  EXPECT_EQ(std::vector<uint32_t>{0x2}, dvr_post_key_history());
  EXPECT_EQ(0u, get_dvr_status() & kDvrSnapshotView);
  dvr_post_key_history_clear();
  // Opcodes 141 {1}, 141 {0}, 142 and 143 post 0x40, 0x80, 0x10 and 0x1002, in that order.
  call(141, {1});
  call(141, {0});
  Reply r = call(142);
  call(143);
  EXPECT_EQ((std::vector<uint32_t>{0x40, 0x80, 0x10, 0x1002}), dvr_post_key_history());
  // The 142 reply is 7 bytes, and its first three are zero.
  ASSERT_EQ(7u, r.payload.size());  // two zero bytes, an empty string, S
  EXPECT_EQ(0, r.payload[0] | r.payload[1] | r.payload[2]);
}

// ---- closing menus ---------------------------------------------------------------------------

TEST_F(RecorderCommands, CloseMenuWithNoMenuPostsOnlyTheSelect) {
  // With no menu open, argument 1 posts only the select key (0x10) and argument 0 posts nothing.
  EXPECT_EQ(CMD_OK, call(140, {1}).status);
  EXPECT_EQ(std::vector<uint32_t>{0x10}, dvr_post_key_history());
  dvr_post_key_history_clear();
  EXPECT_EQ(CMD_OK, call(140, {0}).status);
  EXPECT_TRUE(dvr_post_key_history().empty());
}

TEST_F(RecorderCommands, AMenuThatIgnoresBackGetsTwentyBackKeysThen4) {
  // A menu that never closes: the menu bit stays set whatever comes.
  set_dvr_status(kDvrMenuOpen, kDvrMenuOpen, nullptr);
  // The deaf thread keeps taking keys without ever clearing the menu bit, so Back never takes
  // effect.
  std::atomic<bool> open{true};
  std::thread deaf([&open] {
    while (open.load())
      dvr_wait_key(1);
  });
  Reply r = call(140, {1});
  open.store(false);
  // After the command gives up, a posted key wakes the thread from its wait so it sees open is
  // false and ends.
  dvr_post_key(0x80);
  deaf.join();
  EXPECT_EQ(CMD_UNAVAILABLE, r.status);
  // Twenty Back keys are sent and then the command answers unavailable, with no select and no key
  // left pending.
  EXPECT_EQ(20u, posted(MENU_KEY_BACK));
  EXPECT_EQ(0u, posted(0x10)) << "no select after a menu that stayed open";
  EXPECT_EQ(0u, ui_pending_key());
  // The program quits: no more keys, at once.
  dvr_post_key_history_clear();
  // Once the quit code is set, opcode 140 answers at once and posts nothing. The code is reset
  // afterwards for later tests.
  quit_code_set(kQuitExit);
  EXPECT_EQ(CMD_UNAVAILABLE, call(140, {0}).status);
  quit_code_set(0);
  EXPECT_TRUE(dvr_post_key_history().empty());
}

TEST_F(RecorderCommands, CloseMenuEndsTheOverlayPositionMode) {
  ui_layout().current_overlay = 1;
  // One dispatcher step takes the overlay-position key and opens that mode, which sets the menu
  // bit.
  dvr_post_key(DVR_KEY_OVERLAY_POSITION);
  run([] {
    dvr_ui_step();
    return 0;
  });
  ASSERT_TRUE(eventually([] { return (get_dvr_status() & kDvrMenuOpen) != 0; }));
  EXPECT_EQ(CMD_OK, call(140, {0}).status);
  finish();
  EXPECT_EQ(0u, get_dvr_status() & kDvrMenuOpen);
  // The Back sent by 140 ends the mode without rendering the overlay.
  EXPECT_EQ(0, ui_action_counts().render_overlay) << "Back ended the mode without moving the overlay";
}

TEST_F(RecorderCommands, CloseMenuClosesTheMainMenuThenSelects) {
  run_interface();
  // Select opens the main menu. Opcode 140 with argument 0 then closes it using at least one Back
  // key.
  press(0x10);
  ASSERT_TRUE(menu_titled("== Menu =="));
  ASSERT_TRUE(eventually([] { return (get_dvr_status() & kDvrMenuOpen) != 0; }));
  EXPECT_EQ(CMD_OK, call(140, {0}).status);
  EXPECT_EQ(0u, get_dvr_status() & kDvrMenuOpen);
  EXPECT_GE(posted(MENU_KEY_BACK), 1u);
}

}  // namespace
