// The recorder actions: choosing the storage, the start box, the stop and its
// remedies, snapshots, and the main menu's rows.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "actions_fixture.h"
#include "platform/sim/card.h"
#include "tests/support/card_files.h"
#include "ui/input_devices.h"
#include "ui/test_access.h"

namespace osd_test {
namespace {

// Decimal gigabytes. fake_mount sets a block size of 1, so each figure is a count of free bytes.
constexpr int64_t kGB = 1000000000;

// One row of the storage-choice matrix. It holds the configured setting and ports switch, which
// rows are mounted and their free bytes, and what choose_recording_device must return, report and
// show.
struct ChooseCase {
  const char* what;
  int setting;        // Recording.StorageDevice
  int ports_off;      // DVR_DisableExtPorts
  // The loop passes each field's index (0, 1, 2) to fake_mount as the source, so the order in,
  // ext, sd must follow the source numbering that fake_mount maps to table rows.
  int64_t in, ext, sd;  // free bytes of a mounted row; -2 not mounted
  // The storage kind choose_recording_device returns, or -1 when it refuses.
  int kind;           // the result
  int64_t reported;   // the free space reported
  const char* message;  // the notice shown, "" none
};

// Kept apart from kUnknownSpace (-1) and 0. A row can then be absent, mounted with unknown
// figures, full, or mounted with room.
constexpr int64_t kOut = -2;

class ChooseDevice : public ActionsBoard {};

// Some cases to trace: "both: the smaller" mounts internal 2 GB and external 3 GB and reports 2
// GB. "both, internal unknown" is refused as full. "card figures unknown" is accepted and reports
// -1.
TEST_F(ChooseDevice, Matrix) {
  const ChooseCase cases[] = {
      {"card", kStorageMmc, 0, kOut, kOut, 5 * kGB, kStorageMmc, 5 * kGB, ""},
      {"card absent", kStorageMmc, 0, 2 * kGB, 2 * kGB, kOut, -1, 0, "No SD Card storage device"},
      {"card full", kStorageMmc, 0, kOut, kOut, 0, -1, 0, "SD Card storage device full"},
      {"card figures unknown", kStorageMmc, 0, kOut, kOut, kUnknownSpace, kStorageMmc, -1, ""},
      {"external", kStorageExt, 0, 1 * kGB, 3 * kGB, kOut, kStorageExt, 3 * kGB, ""},
      {"external absent", kStorageExt, 0, 1 * kGB, kOut, 4 * kGB, -1, 0, "No External storage device"},
      {"external full", kStorageExt, 0, kOut, 0, kOut, -1, 0, "External storage device full"},
      {"internal", kStorageInt, 0, 1 * kGB, 3 * kGB, kOut, kStorageInt, 1 * kGB, ""},
      {"internal absent", kStorageInt, 0, kOut, 3 * kGB, kOut, -1, 0, "No internal storage device"},
      {"internal full", kStorageInt, 0, 0, kOut, kOut, -1, 0, "Internal storage device full"},
      {"ports off: internal whatever is set", kStorageExt, 1, 2 * kGB, 3 * kGB, kOut, kStorageInt, 2 * kGB, ""},
      {"ports off, internal absent", kStorageMmc, 1, kOut, 3 * kGB, 1 * kGB, -1, 0, "No USB storage device"},
      {"ports off, internal full", kStorageBoth, 1, 0, 3 * kGB, kOut, -1, 0, "USB storage device full"},
      {"both: the smaller", kStorageBoth, 0, 2 * kGB, 3 * kGB, kOut, kStorageBoth, 2 * kGB, ""},
      {"both, only internal", kStorageBoth, 0, 2 * kGB, kOut, kOut, kStorageBoth, 2 * kGB, ""},
      {"both, only external", kStorageBoth, 0, kOut, 3 * kGB, kOut, kStorageBoth, 3 * kGB, ""},
      {"both, none", kStorageBoth, 0, kOut, kOut, 1 * kGB, -1, 0, "No available storage device"},
      {"both, external full", kStorageBoth, 0, 2 * kGB, 0, kOut, -1, 0, "External storage device full"},
      {"both, internal unknown", kStorageBoth, 0, kUnknownSpace, 3 * kGB, kOut, -1, 0, "Internal storage device full"},
      {"prompt with only the card", kStorageAsk, 0, kOut, kOut, 1 * kGB, -1, 0, "No available storage device"},
  };
  for (const ChooseCase& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from an empty table with the storage layer set to the card. A refusal can
    // then be checked at 266 as leaving that kind in place.
    filesys_reset();
    filesys_set_storage_device(kStorageMmc);
    const int64_t figures[3] = {c.in, c.ext, c.sd};
    for (int source = 0; source < 3; ++source)
      if (figures[source] != kOut)
        fake_mount(source, figures[source]);
    board.params.recording_storage_device = uint8_t(c.setting);
    board.params.dvr_disable_ext_ports = uint8_t(c.ports_off);
    // Static so that the captureless lambda at 258 can reach it without a capture.
    static int64_t reported;
    // A sentinel reset in every case. A refusal must leave it at 12345, and an acceptance
    // overwrites it.
    reported = 12345;
    int kind = 0;
    // Only refusals raise a box here. When a case is accepted nothing is answered, and shown stays
    // "", which matches the empty message in those rows.
    const std::string shown = answer_first([] { return choose_recording_device(&reported); }, 0x80, &kind);
    EXPECT_EQ(kind, c.kind);
    EXPECT_EQ(shown, c.message);
    // For an acceptance, the choice must also be handed to the storage layer, not only returned.
    if (c.kind >= 0) {
      EXPECT_EQ(reported, c.reported);
      EXPECT_EQ(filesys_get_storage_device(), c.kind);
    } else {
      EXPECT_EQ(reported, 12345) << "nothing is reported for a refusal";
      EXPECT_EQ(filesys_get_storage_device(), kStorageMmc) << "the storage layer keeps its kind";
    }
  }
}

TEST_F(ChooseDevice, PromptListsWhatIsThereAndStartsOnTheLastChoice) {
  board.params.recording_storage_device = kStorageAsk;
  fake_mount(kSourceInternal, kGB);
  fake_mount(kSourceExternal, 2 * kGB);
  fake_mount(kSourceSdCard, 3 * kGB);
  run([] { return choose_recording_device(nullptr); });
  ASSERT_TRUE(menu_titled("== Recording Storage Device =="));
  // With both drives and the card mounted, the card row is dropped, so there are never more than
  // three rows.
  EXPECT_EQ(ui_screen_model().rows, (std::vector<std::string>{"External", "Internal", "Both"}))
      << "at most three rows: the card is left out when both drives are in";
  EXPECT_EQ(ui_screen_model().cursor, 0);
  // Each 0x80 moves the cursor one row down, from 0 to 2 ("Both"), as the wait below confirms.
  press(0x80);
  press(0x80);
  ASSERT_TRUE(eventually([] { return ui_screen_model().cursor == 2; }));
  // 0x10 takes the row under the cursor.
  press(0x10);
  EXPECT_EQ(finish(), kStorageBoth);

  // The next prompt starts on "Both"; Back refuses.
  run([] { return choose_recording_device(nullptr); });
  // The cursor is not checked at once, because the menu must first show. Then it must sit on the
  // row chosen last time.
  ASSERT_TRUE(eventually([] {
    const ScreenModel m = ui_screen_model();
    return m.title == "== Recording Storage Device ==" && m.cursor == 2;
  }));
  // 0x2 is Back. Leaving the prompt this way is a refusal (-1).
  press(0x2);
  EXPECT_EQ(finish(), -1);

  // With the external drive gone the card is offered.
  filesys_reset();
  // Only internal and card are mounted now, so the prompt has two rows.
  fake_mount(kSourceInternal, kGB);
  fake_mount(kSourceSdCard, 3 * kGB);
  run([] { return choose_recording_device(nullptr); });
  ASSERT_TRUE(menu_titled("== Recording Storage Device =="));
  EXPECT_EQ(ui_screen_model().rows, (std::vector<std::string>{"Internal", "SD Card"}));
  // The remembered cursor 2 lies beyond these two rows and lands on row 1, the last one.
  EXPECT_EQ(ui_screen_model().cursor, 1) << "the last choice, within the rows there are";
  press(0x10);
  // Choosing "SD Card" returns the card's kind.
  EXPECT_EQ(finish(), kStorageMmc);
}

// ---- start ---------------------------------------------------------------------------

struct StartCase {
  const char* what;
  // Free bytes given to fake_mount for the card row. kUnknownSpace gives no figures.
  int64_t card_free;
  // The mute-at-start setting, the mute value before starting and the value expected after. For
  // example, 1 with 0 must give 3, while 0 with 3 keeps 3.
  int mute_at_start, mute_before, mute_after;
  const char* box;
};

// Time left is free bytes divided by the combined byte rate. 3725 MB at 1 MB/s is 3725 s, which is
// 1 h 2 min 5 s, shown as "1:02:05". 8 MB gives "0:00:08".
TEST_F(ActionsBoard, StartBoxTellsWhereAndHowLong) {
  const StartCase cases[] = {
      {"an hour and some", int64_t(3725) * 1000000, 1, 0, 3,
       "Recording to SD Card storage\nRemaining recording time 1:02:05"},
      {"unknown", kUnknownSpace, 2, 3, 0, "Recording to SD Card storage\nRemaining recording time unknown"},
      {"mute kept", 8000000, 0, 3, 3, "Recording to SD Card storage\nRemaining recording time 0:00:08"},
  };
  for (const StartCase& c : cases) {
    SCOPED_TRACE(c.what);
    filesys_reset();
    fake_mount(kSourceSdCard, c.card_free);
    board.params.recording_storage_device = kStorageMmc;
    board.params.recording_mute_at_start = uint8_t(c.mute_at_start);
    board.params.audio_mute = uint8_t(c.mute_before);
    // 7872000 + 128000 = 8000000 bits/s, which is 1000000 bytes/s.
    board.params.video[0].bit_rate = 7872000;
    board.params.audio_bit_rate = 128000;  // 1 MB/s together
    // The stream starts at 0 so the check at 347 shows that start_recording itself asked for the
    // start.
    stream_set_state_by_id(RECORD_STREAM, 0);
    int started = 0;
    run([] { return start_recording(); });
    ASSERT_TRUE(eventually([] { return !ui_screen_model().message.empty(); }));
    EXPECT_EQ(ui_screen_model().message, c.box);
    // The box stays up 5 while it shows. Afterwards the timeout must be back at 3, the fixture's
    // value.
    EXPECT_EQ(ui_layout().message_box_timeout, 5);
    press(0x80);
    started = finish();
    ui_pending_key_clear();
    EXPECT_EQ(started, 1);
    EXPECT_EQ(ui_layout().message_box_timeout, 3);
    EXPECT_EQ(board.params.audio_mute, c.mute_after);
    EXPECT_TRUE(ui_state().recording.load());
    EXPECT_EQ(get_dvr_status() & kDvrRecording, kDvrRecording);
    EXPECT_EQ(stream_get_state_by_id(RECORD_STREAM), 1) << "the record stream was asked to start";
    // Recording is cleared so the next case starts idle.
    dvr_set_recording_state(0, 0);
  }
}

// Nothing is mounted, so the card setting has no row behind it.
TEST_F(ActionsBoard, StartWithoutStorageStartsNothing) {
  board.params.recording_storage_device = kStorageMmc;
  int started = -1;
  EXPECT_EQ(answer_first([] { return start_recording(); }, 0x80, &started), "No SD Card storage device");
  EXPECT_EQ(started, 0);
  EXPECT_EQ(stream_get_state_by_id(RECORD_STREAM), 0);
  EXPECT_FALSE(ui_state().recording.load());
}

// A write-protected card: refused at once, with the reason, before any
// recording shows (no REC, no record or snapshot stream); the same card
// records once the protection is off.
TEST_F(ActionsBoard, AWriteProtectedCardIsRefusedAtOnceWithTheReason) {
  // The card is mounted for real here. The write protection below acts on the simulated medium,
  // which a faked row does not have.
  mount_card();
  board.params.recording_storage_device = kStorageMmc;
  // A video signal is present. Without it, a snapshot is refused with "No video signal" before
  // storage is looked at.
  captureSetVideoStatus(1);
  ASSERT_EQ(0, sim_card_set_write_protect(true));
  int started = -1;
  EXPECT_EQ(answer_first([] { return start_recording(); }, 0x80, &started), "SD Card is write-protected");
  EXPECT_EQ(started, 0);
  EXPECT_EQ(stream_get_state_by_id(RECORD_STREAM), 0);
  EXPECT_FALSE(ui_state().recording.load());
  EXPECT_EQ(get_dvr_status() & kDvrRecording, 0u);
  // The snapshot path meets the same check and never starts its stream.
  EXPECT_EQ(answer_first([] { take_snapshot(); return 0; }, 0x80), "SD Card is write-protected");
  EXPECT_EQ(stream_get_state_by_id(SNAPSHOT_STREAM), 0);

  ASSERT_EQ(0, sim_card_set_write_protect(false));
  // rfind at position 0 returning 0 means the message starts with the text. The remaining time
  // after it is not checked.
  EXPECT_EQ(answer_first([] { return start_recording(); }, 0x80, &started).rfind("Recording to SD Card storage", 0), 0u);
  EXPECT_EQ(started, 1);
  dvr_set_recording_state(0, 0);
  stream_set_state_by_id(RECORD_STREAM, 0);
}

// All 1000 of today's names taken for the recording's format: refused at
// once with the reason, before any recording shows (no REC, no record
// stream). Names of another format do not count; one name free is enough.
TEST_F(ActionsBoard, AllOfTodaysNamesTakenIsRefusedAtOnce) {
  // The names are created on a real card in its DCIM folder so that start_recording finds them
  // taken.
  mount_card();
  board.params.recording_storage_device = kStorageMmc;
  captureSetVideoStatus(1);
  ASSERT_EQ(::mkdir(card_file_path("", "DCIM").c_str(), 0755), 0);
  const auto name = [](int n) {
    char number[8];
    // The number is padded to three digits, so 7 gives "007" and the names run 000 to 999.
    std::snprintf(number, sizeof number, "%03d", n);
    return card_file_path(card_today_prefix() + number + ".ts", "DCIM");
  };
  for (int n = 0; n < 1000; ++n)
    ASSERT_NE(::creat(name(n).c_str(), 0644), -1);
  const struct {
    const char* what;
    uint8_t format;  // Recording.Format: 1 TS, 0 MP4
    int free_number;  // -1 none
    const char* shown;
  } cases[] = {
      {"all TS names taken", 1, -1, "Too many recordings for today"},
      {"MP4 names are free", 0, -1, "Recording to SD Card storage"},
      {"one TS name free", 1, 637, "Recording to SD Card storage"},
  };
  // The cases run in order on the same files. The MP4 case sees all TS names still taken, and only
  // the third case removes one (637).
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    board.params.recording_format = c.format;
    if (c.free_number >= 0)
      ASSERT_EQ(::unlink(name(c.free_number).c_str()), 0);
    int started = -1;
    const std::string shown = answer_first([] { return start_recording(); }, 0x80, &started);
    EXPECT_EQ(shown.substr(0, std::strlen(c.shown)), c.shown);
    // A case expects a start exactly when its message begins with "Recording".
    const bool starts = c.shown[0] == 'R';
    EXPECT_EQ(started, starts ? 1 : 0);
    EXPECT_EQ(stream_get_state_by_id(RECORD_STREAM), starts ? 1 : 0);
    EXPECT_EQ(ui_state().recording.load(), starts);
    EXPECT_EQ(get_dvr_status() & kDvrRecording, starts ? kDvrRecording : 0u);
    // Recording and the stream are cleared whether or not the case started.
    dvr_set_recording_state(0, 0);
    stream_set_state_by_id(RECORD_STREAM, 0);
  }
}

// ---- stop ------------------------------------------------------------------------------

struct StopCase {
  const char* what;
  // The status number left by the record thread. The test uses each value only for the message it
  // must bring.
  int status;  // the record thread's status
  // When set, stop_recording is told not to stop the stream, which must stay running for the newer
  // recording.
  bool ended;  // the recording had ended by itself; another runs by now
  const char* shown;
};

TEST_F(ActionsBoard, StopShowsWhatTheRecordThreadLeft) {
  const StopCase cases[] = {
      {"stopped", 387, false, "STOP"},
      {"nothing said", 0, false, "STOP"},
      {"write error", 243, false, "Storage full or write error"},
      {"storage pulled", 299, false, "Storage removed during recording!"},
      {"card exported", kRecordStatusUsb, false, "SD card connected to USB"},
      {"write error, a new recording started since", 243, true, "Storage full or write error"},
  };
  // Each case starts as recording with the record stream running and the status set.
  for (const StopCase& c : cases) {
    SCOPED_TRACE(c.what);
    dvr_set_recording_state(1, 0);
    stream_set_state_by_id(RECORD_STREAM, 1);
    record_status_set(c.status);
    ui_pending_key_clear();
    const bool stop_stream = !c.ended;
    EXPECT_EQ(answer_first([stop_stream] { stop_recording(stop_stream); return 0; }, 0x10), c.shown);
    EXPECT_EQ(stream_get_state_by_id(RECORD_STREAM), c.ended ? 1 : 0);
    // The stream is reset here, after the check at 454 has read it, for the next case.
    stream_set_state_by_id(RECORD_STREAM, 0);
    EXPECT_FALSE(ui_state().recording.load());
    EXPECT_EQ(get_dvr_status() & kDvrRecording, 0u);
    // The notice position must be back at 100 after every stop, whatever message was shown.
    EXPECT_EQ(ui_layout().notice_x, 100) << "the notice position is put back";
  }
}

TEST_F(ActionsBoard, StopAfterTheUsbStorageFailedOffersTheRemediesThatApply) {
  struct Case {
    const char* what;
    // Storage setting, recording format, audio channels and secondary overlay background. Together
    // these decide which optional remedies are listed.
    int storage, format, channels, overlay_bg;
    std::vector<std::string> rows;
  } cases[] = {
      {"all apply", kStorageBoth, 1, 2, 4,
       {"Replace USB storage device", "Record to a single storage device", "Turn off audio recording",
        "Set audio to mono", "Reduce video bit rate", "Change Secondary Overlay background"}},
      {"none of the optional ones", kStorageExt, 2, 2, 2, {"Replace USB storage device", "Reduce video bit rate"}},
      {"mono already", kStorageInt, 0, 1, 0,
       {"Replace USB storage device", "Turn off audio recording", "Reduce video bit rate"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    board.params.recording_storage_device = uint8_t(c.storage);
    board.params.recording_format = uint8_t(c.format);
    board.params.audio_channels = uint8_t(c.channels);
    // A nonzero background also makes overlay 2 the current one. A zero background leaves overlay
    // 0 current.
    ui_layout().current_overlay = c.overlay_bg ? 2 : 0;
    ui_layout().overlays[1].background = uint8_t(c.overlay_bg);
    dvr_set_recording_state(1, 0);
    // Under this status, stop_recording opens the USB remedies menu instead of a message box, as
    // the title check shows.
    record_status_set(416);
    ui_pending_key_clear();
    run([] { stop_recording(false); return 0; });
    ASSERT_TRUE(menu_titled("== USB Storage cannot record =="));
    EXPECT_EQ(ui_screen_model().rows, c.rows);
    // "Reduce video bit rate" opens its menu; Back there comes back to the remedies.
    const int bitrate = int(std::find(c.rows.begin(), c.rows.end(), "Reduce video bit rate") - c.rows.begin());
    for (int i = 0; i < bitrate; ++i)
      press(0x80);
    ASSERT_TRUE(eventually([&] { return ui_screen_model().cursor == bitrate; }));
    press(0x10);
    // Choosing the row opens its own menu. Back (0x2) there must return to the remedies, not end
    // them.
    ASSERT_TRUE(menu_titled("== Video Bit Rate =="));
    press(0x2);
    ASSERT_TRUE(menu_titled("== USB Storage cannot record ==")) << "the menu comes back";
    press(0x2);  // Back ends it
    finish();
  }
}

TEST_F(ActionsBoard, ReplaceUsbStorageSaysWhatToDoAndEnds) {
  dvr_set_recording_state(1, 0);
  record_status_set(416);
  ui_pending_key_clear();
  run([] { stop_recording(false); return 0; });
  ASSERT_TRUE(menu_titled("== USB Storage cannot record =="));
  // The first row is always "Replace USB storage device". Choosing it shows instructions, and
  // answering those ends the whole stop.
  press(0x10);
  ASSERT_TRUE(menu_titled("Disconnect worn USB Storage; replace with new"));
  press(0x10);
  finish();
}

// ---- through the dispatcher --------------------------------------------------------

TEST_F(ActionsBoard, KeyThatStartsARecordingDoesNotAlsoPauseIt) {
  captureSetVideoStatus(1);
  board.params.recording_storage_device = kStorageMmc;
  fake_mount(kSourceSdCard, kGB);
  // Key 0x1 is posted and one dispatcher step is run. The checks below require that this step
  // starts the recording and does not also pause it.
  run([] {
    dvr_post_key(0x1);
    dvr_ui_step();
    return 0;
  });
  ASSERT_TRUE(eventually([] { return !ui_screen_model().message.empty(); }));
  press(0x80);
  finish();
  EXPECT_TRUE(ui_state().recording.load());
  EXPECT_EQ(ui_state().paused.load(), 0);
  EXPECT_EQ(get_dvr_status() & kDvrRecordingPaused, 0u);
}

TEST_F(ActionsBoard, RecordingStopsWhenTheRecordStreamHasEnded) {
  dvr_set_recording_state(1, 0);
  ui_pending_key_clear();
  // Recording is flagged, but the record stream does not run, so a step with no key must find it
  // ended and stop it.
  EXPECT_EQ(answer_first([] { dvr_ui_step(); return 0; }, 0x80), "STOP") << "no key: the record stream does not run";
  EXPECT_FALSE(ui_state().recording.load());
  const int boxes = ui_screen_model().boxes_shown;
  ui_pending_key_clear();
  // A second step with recording off must not raise another box. The box counter proves this.
  dvr_ui_step();
  EXPECT_EQ(ui_screen_model().boxes_shown, boxes) << "not recording: nothing to stop";
}

TEST_F(ActionsBoard, MenuKeyOpensTheMainMenuAndSnapshotKeysTakeOne) {
  // 0x10 opens the main menu, and 0x2 closes it again.
  EXPECT_EQ(answer_first([] { dvr_post_key(0x10); dvr_ui_step(); return 0; }, 0x2), "== Menu ==");
  for (uint32_t key : {0x4u, 0x10000u}) {
    // Static so that the captureless lambda can read the key of this iteration.
    static uint32_t k;
    k = key;
    // Both keys take a snapshot, and without a signal the snapshot is refused with this box.
    EXPECT_EQ(answer_first([] { dvr_post_key(k); dvr_ui_step(); return 0; }, 0x80), "No video signal");
  }
}

// ---- snapshots -------------------------------------------------------------------------

TEST_F(ActionsBoard, SnapshotShowsTheNumberTheSnapshotInstancePublished) {
  captureSetVideoStatus(1);
  board.params.recording_storage_device = kStorageMmc;
  fake_mount(kSourceSdCard, kGB);
  board.params.video[0].width = 1280;
  board.params.video[0].height = 720;
  // A nonzero value is set so that the check at 578 shows take_snapshot reset it.
  board.params.video[1].aspect_ratio = 7;
  // The test plays the snapshot instance twice: once publishing number 7 and once publishing none
  // (-1).
  for (const int number : {7, -1}) {
    SCOPED_TRACE(number);
    run([] { take_snapshot(); return 0; });
    // Playing the snapshot instance: the start, then a number (or none), then the stop.
    ASSERT_TRUE(eventually([] { return stream_get_state_by_id(SNAPSHOT_STREAM) == 1; }));
    // take_snapshot clears the published number before starting the stream. A stale number could
    // otherwise be shown.
    EXPECT_EQ(record_snapshot_number(), -1) << "cleared before the start";
    record_snapshot_number_set(number);
    // Setting the stream back to 0 is what tells take_snapshot that the snapshot ended.
    stream_set_state_by_id(SNAPSHOT_STREAM, 0);
    ASSERT_TRUE(eventually([] { return !ui_screen_model().message.empty(); }));
    EXPECT_EQ(ui_screen_model().message, number < 0 ? "Snapshot limit reached" : "Snapshot 7");
    press(0x80);
    finish();
    ui_pending_key_clear();
  }
  // The snapshot settings take the main video's size, and the aspect ratio set at 561 is reset to
  // 0.
  EXPECT_EQ(board.params.video[1].width, 1280);
  EXPECT_EQ(board.params.video[1].height, 720);
  EXPECT_EQ(board.params.video[1].aspect_ratio, 0) << "720 lines are not standard definition";
}

TEST_F(ActionsBoard, SnapshotWithoutSignalOrStorageTakesNone) {
  board.params.recording_storage_device = kStorageMmc;
  EXPECT_EQ(answer_first([] { take_snapshot(); return 0; }, 0x80), "No video signal");
  captureSetVideoStatus(1);
  EXPECT_EQ(answer_first([] { take_snapshot(); return 0; }, 0x80), "No SD Card storage device");
  EXPECT_EQ(stream_get_state_by_id(SNAPSHOT_STREAM), 0);
  // The refusal for missing storage is also logged under take_snapshot.
  EXPECT_NE(log_peek_text().find("take_snapshot: no recording device"), std::string::npos);
}

// ---- main menu ---------------------------------------------------------------------------

TEST_F(ActionsBoard, MainMenuRowsAndTheKeysTheyPost) {
  // A mute value of 3 makes the first fixed row read "Unmute".
  board.params.audio_mute = 3;
  run([] { main_menu(0); return 0; });
  ASSERT_TRUE(menu_titled("== Menu =="));
  std::vector<std::string> rows = {"Unmute", "Snapshot", "-----------", "Play video", "View snapshots",
                                   "Overlays", "File management", "Setup"};
  // The first and last rows depend on which input devices the machine has, so the expected list is
  // built from the same checks.
  if (input_pointer_present())
    rows.insert(rows.begin(), "Start Recording");
  if (input_keyboard_present())
    rows.push_back("Help with Keys");
  EXPECT_EQ(ui_screen_model().rows, rows);
  EXPECT_EQ(get_dvr_status() & kDvrMenuOpen, kDvrMenuOpen);
  // The separator does nothing; Snapshot posts its key and ends the menu.
  const int sep = int(std::find(rows.begin(), rows.end(), "-----------") - rows.begin());
  for (int i = 0; i < sep; ++i)
    press(0x80);
  ASSERT_TRUE(eventually([&] { return ui_screen_model().cursor == sep; }));
  const int menus = ui_screen_model().menus_shown;
  // Choosing the separator redraws the menu, which raises menus_shown, but the cursor stays on it
  // and nothing is posted.
  press(0x10);
  ASSERT_TRUE(eventually([&] { return ui_screen_model().menus_shown > menus; }));
  EXPECT_EQ(ui_screen_model().cursor, sep) << "the cursor is kept";
  // 0x20 moves the cursor one row up, onto "Snapshot".
  press(0x20);
  ASSERT_TRUE(eventually([&] { return ui_screen_model().cursor == sep - 1; }));
  // The history is cleared so that its last entry is the key the Snapshot row posts. That key,
  // 0x4, also takes a snapshot through the dispatcher.
  dvr_post_key_history_clear();
  press(0x10);
  finish();
  EXPECT_EQ(dvr_post_key_history().back(), 0x4u);
  EXPECT_EQ(get_dvr_status() & kDvrMenuOpen, 0u);
}

TEST_F(ActionsBoard, MainMenuWhileRecordingWithoutAPointerRefuses) {
  // With a pointer device present, main_menu does not refuse, so the check below cannot hold.
  if (input_pointer_present())
    GTEST_SKIP() << "a pointer device is attached";
  EXPECT_EQ(answer_first([] { main_menu(1); return 0; }, 0x80), "Can't open menu while recording");
  EXPECT_EQ(get_dvr_status() & kDvrMenuOpen, 0u);
}

TEST_F(ActionsBoard, PlayMenuWithoutStorageSaysSo) {
  EXPECT_EQ(answer_first([] { play_video_menu(); return 0; }, 0x80), "No storage device present.");
}

TEST_F(ActionsBoard, PlayMenuAsksForTheSourceWhenBothDrivesAreIn) {
  // With both drives mounted, the card is not offered as a play source.
  fake_mount(kSourceInternal, kGB);
  fake_mount(kSourceExternal, kGB);
  fake_mount(kSourceSdCard, kGB);
  run([] { play_video_menu(); return 0; });
  ASSERT_TRUE(menu_titled("== Play Video Source =="));
  EXPECT_EQ(ui_screen_model().rows, (std::vector<std::string>{"External", "Internal"}));
  press(0x80);
  // 0x80 has moved to "Internal". 0x200 chooses it, and the choice is kept as the play source.
  press(0x200);  // the play key chooses like Ok
  finish();
  EXPECT_EQ(ui_layout().play_source, kSourceInternal);
}

}  // namespace
}  // namespace osd_test
