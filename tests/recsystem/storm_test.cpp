// An MP4 recording of the whole program under a storm of device faults: the
// input's signal lost and back, its format changed, capture buffers lost,
// the sound device overrun, stalled and starved, the display's buffers
// refused, a card write failed and channel A's encoder failing calls, in an
// order and at moments drawn from a fixed seed (printed, with the schedule,
// so that a failure can be replayed; DVR_STORM_SEED draws another storm).
//
// Throughout, the program answers its control channel; after each fault the
// recording reaches the card again (a rewrite of its moov, which names the
// pictures written) or it has stopped and the user has been told why; it
// quits in order. Afterwards every file decodes without a word, its sound
// with it, and every picture the input made for a recording is in one of
// its files or counted lost (up to its last picture, for a recording that a
// fault stopped), and none of those in a file is counted lost.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/recsystem/recsystem_util.h"
#include "tests/support/eventually.h"
#include "tests/support/host_file.h"
#include "tests/support/osd_screen_text.h"

namespace recsys {
namespace {

constexpr unsigned kStormSeed = 4646;

unsigned storm_seed() {
  const char* s = std::getenv("DVR_STORM_SEED");
  return s && *s ? unsigned(std::strtoul(s, nullptr, 10)) : kStormSeed;
}

// One fault of the storm: the control lines that make it, with a pause
// (milliseconds) between them, after a quiet while of the recording.
struct Fault {
  std::string name;
  std::vector<std::string> lines;
  int hold_ms = 0;  // between the lines (the signal's time off)
  int quiet_ms = 0;  // of recording before the fault
};

// The input formats a change picks from: the boot's own, other sizes and
// other rates.
constexpr const char* kBootFormat = "720p30";
const char* const kFormats[] = {"1080p30", "720p25", "1080p25", kBootFormat, "576p"};

// Draws the storm's numbers.
struct Picker {
  std::mt19937& rng;
  int operator()(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); }
};

// The kinds of fault, each with its numbers drawn.
using FaultMaker = Fault (*)(Picker&);
const FaultMaker kFaultKinds[] = {
    [](Picker& p) { return Fault{"signal", {"signal off", "signal on"}, p(200, 2500), 0}; },
    [](Picker& p) {
      return Fault{"format", {std::string("format ") + kFormats[p(0, int(std::size(kFormats)) - 1)]}, 0, 0};
    },
    [](Picker& p) { return Fault{"capture", {"fault fail QBUF " + std::to_string(p(1, 20))}, 0, 0}; },
    [](Picker&) { return Fault{"sound", {"sound xrun"}, 0, 0}; },
    [](Picker& p) { return Fault{"sound", {"sound stall " + std::to_string(p(50, 1500))}, 0, 0}; },
    [](Picker& p) { return Fault{"sound", {"sound lag " + std::to_string(p(50, 1500))}, 0, 0}; },
    [](Picker& p) { return Fault{"display", {"display fail QBUF " + std::to_string(p(1, 10))}, 0, 0}; },
    [](Picker& p) { return Fault{"display", {"display fail DQBUF " + std::to_string(p(1, 10))}, 0, 0}; },
};

// The storm: every kind once, a few again, shuffled; the card's write
// error once (it ends the recording, which is then started again).
std::vector<Fault> draw_storm(std::mt19937& rng) {
  Picker pick{rng};
  std::vector<Fault> storm;
  for (const FaultMaker make : kFaultKinds)
    storm.push_back(make(pick));
  for (int k = 0; k < 3; ++k)
    storm.push_back(kFaultKinds[pick(0, int(std::size(kFaultKinds)) - 1)](pick));
  storm.push_back(Fault{"card", {"card fail-writes EIO 1"}, 0, 0});
  std::shuffle(storm.begin(), storm.end(), rng);
  // Each format fault changes the format: one drawn that the input has
  // already is the next of the list.
  std::string format = kBootFormat;
  for (Fault& f : storm) {
    f.quiet_ms = pick(300, 2500);
    if (f.name != "format")
      continue;
    size_t k = size_t(std::find(std::begin(kFormats), std::end(kFormats), f.lines[0].substr(7)) - std::begin(kFormats));
    if (kFormats[k] == format)
      k = (k + 1) % std::size(kFormats);
    format = kFormats[k];
    f.lines[0] = "format " + format;
  }
  return storm;
}

// What the screen says when a recording stops by itself.
const char* const kStopReasons[] = {"Storage full or write error", "Storage removed during recording!",
                                    "Not recording", "File open failed", "Storage not present"};

// Occurrences of text in the log from `from` on.
size_t count_from(const std::string& log, const std::string& text, size_t from) {
  size_t n = 0;
  for (size_t at = log.find(text, from); at != std::string::npos; at = log.find(text, at + 1))
    ++n;
  return n;
}

// One recording, from its start to its stop: its files, what the program
// counted lost meanwhile, and the input's pictures around it.
struct StormRecording {
  std::vector<std::string> files;
  uint64_t lost = 0;
  int input_before = 0;  // the input's next picture when the recording began
  int input_after = 0;   // and when its losses were read at its end
  bool cut = false;      // stopped by a fault: its last file is cut short, its end not held
};

// The value after key= in the control's reply.
uint64_t reply_value(const std::string& reply, const std::string& key) {
  const size_t at = reply.find(" " + key + "=");
  EXPECT_NE(std::string::npos, at) << key << " in " << reply;
  return at == std::string::npos ? 0 : std::strtoull(reply.c_str() + at + key.size() + 2, nullptr, 10);
}

class Storm : public RecSystem {
protected:
  // Counted losses of channel A so far, those between files and those a
  // write error kept off the card included.
  uint64_t counted() { return frames_lost() + split_losses() + write_losses(); }
  int input_next() { return int(reply_value(ctl("losses"), "input")); }

  // The recording starts while the input makes no picture: every picture
  // it makes from then on is for the recording.
  void begin_run() {
    ASSERT_EQ("ok", ctl("fault stop"));
    std::printf("storm: recording %zu begins, %s\n", runs_.size(), ctl("losses").c_str());
    run_begun_ = card_files();
    lost_at_begin_ = counted();
    input_at_begin_ = input_next();
    log_at_begin_ = output_size();
    start_recording();
    ASSERT_EQ("ok", ctl("fault resume"));
  }

  // The recording stops while the input makes no picture, once the last
  // ones it made have reached the recording (or were lost): every picture
  // up to the input's last one is then in a file or counted.
  void stop_run() {
    const size_t from = output_size();
    ASSERT_EQ("ok", ctl("fault stop"));
    ASSERT_TRUE(wait_output("no video from VIDEO_STREAM1", from)) << run_->output().substr(from);
    ASSERT_NO_FATAL_FAILURE(stop_stream(13));
    end_run(false);
  }

  // After the recording has stopped: its files and its losses.
  void end_run(bool cut) {
    std::printf("storm: recording %zu ends, %s\n", runs_.size(), ctl("losses").c_str());
    StormRecording r;
    r.lost = counted() - lost_at_begin_;
    r.input_before = input_at_begin_;
    r.input_after = input_next();
    for (const std::string& f : card_files())
      if (std::find(run_begun_.begin(), run_begun_.end(), f) == run_begun_.end())
        r.files.push_back(f);
    r.cut = cut;
    runs_.push_back(r);
  }

  // The program answers its control channel with its status word.
  void expect_answers() {
    const std::string status = ctl("status");
    EXPECT_EQ(0u, status.rfind("ok 0x", 0)) << "no answer: " << status;
  }

  // After a fault that ended at log position from: the recording reaches
  // the card again (a moov rewrite logged after it names new pictures), or
  // it stopped. true when it stopped.
  bool stopped_after(const std::string& what, size_t from) {
    bool stopped = false, grew = false;
    const bool settled = eventually(
        [&] {
          // A rewrite after a failed write reaches no card.
          const std::string log = run_->output();
          grew = log.find("mp4_moov_reserve: moov in half", from) != std::string::npos &&
                 log.find("error: file write failed", from) == std::string::npos;
          stopped = !grew && ctl("stream 13") == "ok 0";
          return grew || stopped;
        },
        60000);
    EXPECT_TRUE(settled) << what << ": the recording neither grew nor stopped\n" << run_->output().substr(from);
    return stopped;
  }

  // The reason a stopped recording gives on the screen ("" none yet).
  std::string shown_reason() {
    if (ctl("screenshot storm osd") != "ok")
      return "";
    const SimOsdPlane screen = osd_plane_from_dump(host_file_text(board_.host("/sim/storm.attr")));
    for (const char* reason : kStopReasons)
      if (osd_find_text(screen, reason, kCellW, kCellH))
        return reason;
    return "";
  }

  // A recording that stopped (now or since the last fault) has told the
  // user why; the message is closed and the recording started again,
  // unless this is the end.
  void told_and_restarted(const std::string& what, size_t from, bool again = true) {
    std::string reason;
    ASSERT_TRUE(eventually([&] { return !(reason = shown_reason()).empty(); }, 30000))
        << what << ": the recording stopped without a word\n"
        << run_->output().substr(from);
    std::printf("storm: after %s the recording stopped: \"%s\"\n", what.c_str(), reason.c_str());
    ASSERT_TRUE(wait_output("safe to remove", from)) << run_->output().substr(from);
    end_run(true);
    // Menu/Ok on the message's Close row.
    ASSERT_EQ("ok", ctl("key press 4"));
    ASSERT_TRUE(eventually([&] { return shown_reason().empty(); }, 30000)) << run_->output().substr(from);
    if (again)
      ASSERT_NO_FATAL_FAILURE(begin_run());
  }

  // Where the codec's last injected failure is in the log, or npos.
  size_t codec_fault() const {
    return run_->output().rfind("injected failure of VIDENC1_process");
  }

  std::vector<std::string> run_begun_;
  uint64_t lost_at_begin_ = 0;
  int input_at_begin_ = 0;
  size_t log_at_begin_ = 0;
  std::vector<StormRecording> runs_;
};

// Whether the file's sound may have lost some: the sound's capture overran
// (it logs each time) while the file was recorded, from its opening to the
// next file's, or the sound device stalled (log positions in stalls; the
// sound of a stall's time is lost) then or while the file before it was
// recorded (the sound comes up to half a second after its pictures).
bool sound_lost_in(const std::string& log, const std::string& name, const std::vector<size_t>& stalls) {
  const std::string opening = "recording to /media/mmc/DCIM/";
  const size_t opened = log.find(opening + name);
  if (opened == std::string::npos)
    return true;  // unknown: lenient
  const size_t next = log.find(opening, opened + 1);
  const size_t over = log.find("overrun!!!", opened);
  if (over != std::string::npos && over < next)
    return true;
  const size_t before = opened == 0 ? std::string::npos : log.rfind(opening, opened - 1);
  const size_t from = before == std::string::npos ? opened : before;
  return std::any_of(stalls.begin(), stalls.end(), [&](size_t at) { return at >= from && at < next; });
}

TEST_F(Storm, TheRecordingKeepsWhatItWasGivenOrSaysWhyNot) {
  const unsigned seed = storm_seed();
  std::mt19937 rng(seed);
  // Channel A's encoder fails a few calls once it has made some pictures.
  const int codec_skip = std::uniform_int_distribution<int>(60, 600)(rng);
  const int codec_times = std::uniform_int_distribution<int>(1, 3)(rng);
  const std::vector<Fault> storm = draw_storm(rng);
  std::printf("storm: seed %u (DVR_STORM_SEED); codec: videnc_process fails %d calls after %d\n", seed, codec_times,
              codec_skip);
  for (size_t k = 0; k < storm.size(); ++k) {
    std::string lines;
    for (const std::string& l : storm[k].lines)
      lines += " [" + l + "]";
    std::printf("storm: %zu after %d ms: %s%s hold %d ms\n", k, storm[k].quiet_ms, storm[k].name.c_str(),
                lines.c_str(), storm[k].hold_ms);
  }
  ASSERT_NO_FATAL_FAILURE(boot({{"Video[0].Width", std::to_string(kWidth)},
                                {"Video[0].Height", std::to_string(kHeight)},
                                {"Recording.Format", "0"}},
                               kBootFormat,
                               {"DVR_CODEC_FAULT=videnc_process@videoA:" + std::to_string(codec_skip) + ":" +
                                std::to_string(codec_times)}));
  ASSERT_NO_FATAL_FAILURE(begin_run());
  bool codec_checked = false;
  size_t last_fault = output_size();
  std::vector<size_t> stalls;  // where the sound device was stalled, in the log
  for (size_t k = 0; k < storm.size() && !HasFailure(); ++k) {
    const Fault& f = storm[k];
    const std::string what = std::to_string(k) + " " + f.name;
    std::this_thread::sleep_for(std::chrono::milliseconds(f.quiet_ms));
    // A stop that came late after the fault before, or from the codec.
    if (ctl("stream 13") == "ok 0")
      ASSERT_NO_FATAL_FAILURE(told_and_restarted("the quiet before " + what, last_fault));
    for (size_t l = 0; l < f.lines.size(); ++l) {
      if (l > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(f.hold_ms));
      if (f.lines[l].rfind("sound stall", 0) == 0)
        stalls.push_back(output_size());
      ASSERT_EQ("ok", ctl(f.lines[l])) << what;
    }
    const size_t from = output_size();
    last_fault = from;
    expect_answers();
    if (stopped_after(what, from))
      ASSERT_NO_FATAL_FAILURE(told_and_restarted(what, from));
    // The encoder's failures came by themselves: the recording they fell
    // in grew after them, or it has since stopped and said why.
    const size_t codec_at = codec_fault();
    if (!codec_checked && codec_at != std::string::npos) {
      codec_checked = true;
      if (codec_at > log_at_begin_ && stopped_after("codec", codec_at))
        ASSERT_NO_FATAL_FAILURE(told_and_restarted("codec", codec_at));
    }
  }
  if (!HasFailure()) {
    EXPECT_TRUE(codec_checked) << "the encoder's failures never came";
    if (ctl("stream 13") == "ok 0") {
      told_and_restarted("the end", last_fault, false);
    } else {
      stop_run();
    }
  }
  expect_answers();
  const uint64_t repeats = frames_repeated();
  // In order: every thread met at the end.
  shut_down();
  const std::string log = run_->output();
  for (const char* line : {"global set quit", "stopping all streams", "main cleanup rendezvous met"})
    EXPECT_NE(std::string::npos, log.find(line)) << line;
  EXPECT_EQ(13u, count_from(log, "myRendezvousCleanup: ", 0));
  if (HasFailure())
    return;

  for (size_t k = 0; k < runs_.size(); ++k) {
    const StormRecording& run = runs_[k];
    SCOPED_TRACE("recording " + std::to_string(k));
    ASSERT_FALSE(run.files.empty());
    std::vector<Recording> recs;
    std::string spans;
    for (const std::string& name : run.files) {
      Recording r = examine(card_path(name), kWidth, kHeight);
      SCOPED_TRACE(r.name);
      EXPECT_EQ("h264", r.codec);
      EXPECT_EQ(2, r.streams);
      EXPECT_TRUE(r.starts_with_idr);
      EXPECT_TRUE(r.dts_rising);
      EXPECT_EQ("", r.decode_text);
      EXPECT_TRUE(codes_go_forward(r.codes, repeats)) << testing::PrintToString(broken_steps(r.codes));
      if (run.cut && name == run.files.back())
        expect_cut_sound(r, sound_lost_in(log, name, stalls));
      else
        expect_sound(r, sound_lost_in(log, name, stalls));
      if (!r.codes.empty())
        spans += " " + r.name + " " + std::to_string(r.codes.front()) + ".." + std::to_string(r.codes.back()) + " " +
                 testing::PrintToString(broken_steps(r.codes));
      recs.push_back(std::move(r));
    }
    std::printf("storm: recording %zu: %zu files, %llu pictures counted lost, input %d..%d:%s\n", k, recs.size(),
                static_cast<unsigned long long>(run.lost), run.input_before, run.input_after, spans.c_str());
    // Every picture the input made for the recording is in a file or
    // counted: those missing before its first picture, between its pictures
    // and, when the test stopped it with the input held, after its last one.
    // A recording that a fault stopped counts what was lost up to its last
    // picture and the pictures after it that a write error kept off the
    // card (in run.lost); it took only some of the input's pictures after
    // its last one, so those are not summed (the user was told why it
    // stopped).
    const auto with_codes = std::find_if(recs.begin(), recs.end(), [](const Recording& r) { return !r.codes.empty(); });
    ASSERT_NE(recs.end(), with_codes);
    const auto last_codes = std::find_if(recs.rbegin(), recs.rend(), [](const Recording& r) { return !r.codes.empty(); });
    const uint64_t before = uint64_t(code_step(run.input_before, with_codes->codes.front()));
    const uint64_t between = uint64_t(missing_frames(recs));
    const uint64_t after = uint64_t(code_step(last_codes->codes.back(), run.input_after) - 1);
    const uint64_t missing = before + between + (run.cut ? 0 : after);
    EXPECT_LE(missing, run.lost) << "pictures missing that the program did not count: " << before << " before, "
                                 << between << " between, " << after << " after:" << spans;
    // A count too high lies as well: a recording the test stopped counts
    // just the pictures missing (a fault's stop counts, besides, what the
    // input made after its last picture, which no file has).
    if (!run.cut)
      EXPECT_EQ(missing, run.lost) << "pictures counted lost that a file holds: " << before << " before, " << between
                                   << " between, " << after << " after:" << spans;
    if (run.lost > missing)
      std::printf("storm: recording %zu: %llu pictures counted lost beyond the %llu missing\n", k,
                  static_cast<unsigned long long>(run.lost - missing), static_cast<unsigned long long>(missing));
  }
}

}  // namespace
}  // namespace recsys
