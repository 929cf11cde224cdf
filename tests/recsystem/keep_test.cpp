// MP4 recordings of the whole program that survive a cut: the program
// killed (what a power cut does to it), the card pulled, the card
// write-protected, at moments drawn from a printed fixed seed, with no
// split, size splits and duration splits. Afterwards every file on the card
// plays and decodes without a word; the last one holds at least the
// pictures that the last rewrite of its moov named before the cut (the
// program logs each rewrite), one after the other, and its sound as far as
// its pictures; earlier files are untouched, and as finished files they
// keep little room unused.
//
// DVR_KEEP_SEED draws other moments: scripts/keep_sweep.sh runs the cases
// over many seeds.
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <thread>

#include "tests/recsystem/recsystem_util.h"
#include "tests/support/host_file.h"

namespace recsys {
namespace {

constexpr unsigned kDefaultSeed = 2626;

// kPowerCut: the card's own power cut ("card cut-after BYTES"), armed at the
// start for about `seconds` of this recording's bytes. kWriteError: the
// card fails the next write (the recording stops and finishes the file
// with what reached the card).
enum class Cut { kKill, kRemove, kProtect, kPowerCut, kWriteError };
constexpr double kBytesPerSecond = 150000;  // what 320x180 at 30 pictures a second takes, roughly

struct KeepCase {
  const char* name;
  Cut cut;
  const char* duration_mode;  // 0 no split, 1 seconds, 4 KiB
  const char* duration;
  int moments;  // cuts in one boot (one for a kill)
};

void PrintTo(const KeepCase& c, std::ostream* os) { *os << c.name; }

unsigned seed() {
  const char* s = std::getenv("DVR_KEEP_SEED");
  return s && *s ? unsigned(std::strtoul(s, nullptr, 10)) : kDefaultSeed;
}

// The top-level box types of a file, in order.
std::vector<std::string> top_boxes(const std::string& bytes) {
  std::vector<std::string> out;
  for (const auto& box : mp4_top_boxes(bytes))
    out.push_back(box.first);
  return out;
}

bool moov_before_mdat(const std::string& bytes) {
  for (const std::string& t : top_boxes(bytes)) {
    if (t == "moov")
      return true;
    if (t == "mdat")
      return false;
  }
  return false;
}

// The most pictures a rewrite of the file's moov named, in the log between
// the file's opening and `until`.
unsigned named_pictures(const std::string& log, const std::string& name, size_t until) {
  const size_t opened = log.rfind("recording to /media/mmc/DCIM/" + name, until);
  if (opened == std::string::npos)
    return 0;
  unsigned most = 0;
  const std::string key = "mp4_moov_reserve: moov in half ";
  for (size_t at = log.find(key, opened); at != std::string::npos && at < until; at = log.find(key, at + 1)) {
    const size_t with = log.find(" with ", at);
    if (with != std::string::npos)
      most = std::max(most, unsigned(std::strtoul(log.c_str() + with + 6, nullptr, 10)));
  }
  return most;
}

// Whether the file's finish (the last placing of its moov, logged) had
// begun in the log before `until`: the file may then be a finished one.
bool finish_began(const std::string& log, const std::string& name, size_t until) {
  const size_t opened = log.rfind("recording to /media/mmc/DCIM/" + name, until);
  return opened != std::string::npos && log.find("max_moov_size=", opened) < until;
}

class KeepRecordings : public RecSystem, public ::testing::WithParamInterface<KeepCase> {
protected:
  void boot_case() {
    const KeepCase& c = GetParam();
    boot({{"Video[0].Width", std::to_string(kWidth)},
          {"Video[0].Height", std::to_string(kHeight)},
          {"Recording.Format", "0"},
          {"Recording.DurationMode", c.duration_mode},
          {"Recording.Duration", c.duration},
          {"Recording.Segments", "1000"}});
  }

  std::map<std::string, std::string> card_contents() {
    std::map<std::string, std::string> out;
    for (const std::string& f : card_files())
      if (f.size() > 4 && f.substr(f.size() - 4) == ".mp4")
        out[f] = host_file_text(card_path(f));
    return out;
  }

  // One moment: a recording cut after `seconds`; the files checked.
  void cut_once(double seconds, int moment) {
    const KeepCase& c = GetParam();
    SCOPED_TRACE("moment " + std::to_string(moment) + " at " + std::to_string(seconds) + " s");
    const std::map<std::string, std::string> before = card_contents();
    const uint64_t repeats0 = frames_repeated();
    const uint64_t lost0 = frames_lost();
    const size_t moment_from = output_size();
    start_recording();
    if (c.cut == Cut::kPowerCut) {
      const size_t armed = output_size();
      ASSERT_EQ("ok", ctl("card cut-after " + std::to_string(uint64_t(seconds * kBytesPerSecond))));
      bool cut = false;
      for (int i = 0; i < 1200 && !cut; i++) {
        cut = ctl("card cut-after") == "ok cut";
        if (!cut)
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      ASSERT_TRUE(cut);
      // The program learns of it at its next sync, and stops.
      ASSERT_TRUE(wait_output("record files closed", armed)) << run_->output().substr(armed);
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(int(seconds * 1000)));
    }
    const uint64_t repeats = frames_repeated() - repeats0;
    uint64_t lost = frames_lost() - lost0;
    // What the log holds now was written before the cut (but for the card's
    // own cut, which the program does not see when it comes).
    const size_t cut_at = c.cut == Cut::kPowerCut ? 0 : output_size();
    if (c.cut == Cut::kPowerCut) {
    } else if (c.cut == Cut::kKill) {
      ASSERT_EQ(0, run_->signal(SIGKILL));
      run_->wait_exit();
    } else {
      ASSERT_EQ("ok", ctl(c.cut == Cut::kRemove    ? "card remove"
                          : c.cut == Cut::kProtect ? "card protect on"
                                                   : "card fail-writes EIO 1"));
      ASSERT_TRUE(wait_output("record files closed", cut_at)) << run_->output().substr(cut_at);
      lost = frames_lost() - lost0;
    }
    const std::string log = run_->output();
    // Where the card's own cut came (the card says so as it comes).
    const size_t card_cut_at = c.cut == Cut::kPowerCut ? log.find("card: power cut", moment_from) : cut_at;

    const std::map<std::string, std::string> after = card_contents();
    std::vector<std::string> made;
    for (const auto& [name, bytes] : after) {
      const auto old = before.find(name);
      if (old == before.end())
        made.push_back(name);
      else
        EXPECT_TRUE(old->second == bytes) << name << ": an earlier file changed";
    }
    ASSERT_FALSE(made.empty());
    for (size_t k = 0; k < made.size(); k++) {
      if (k + 1 == made.size() && after.at(made[k]).empty()) {
        // The cut came between the file's opening and its first byte: the
        // card holds its name only, as a real card's directory would.
        std::printf("%s: cut at %.2f s, right after the file was opened\n", made[k].c_str(), seconds);
        continue;
      }
      const Recording r = examine(card_path(made[k]), kWidth, kHeight);
      SCOPED_TRACE(r.name);
      if (k + 1 == made.size() && r.codes.empty() && named_pictures(log, made[k], cut_at) == 0) {
        // The cut came while the file's first picture went to the card,
        // before the first moov that names it: a file with no picture.
        std::printf("%s: cut at %.2f s, before its first picture: %s\n", r.name.c_str(), seconds,
                    testing::PrintToString(top_boxes(after.at(made[k]))).c_str());
        EXPECT_TRUE(moov_before_mdat(after.at(made[k])));
        continue;
      }
      EXPECT_EQ("", r.decode_text);
      EXPECT_TRUE(r.dts_rising) << "the file's own times (90 kHz) must rise from picture to picture";
      EXPECT_EQ("h264", r.codec);
      EXPECT_TRUE(r.starts_with_idr);
      EXPECT_TRUE(codes_go_forward(r.codes, repeats)) << testing::PrintToString(broken_steps(r.codes));
      EXPECT_TRUE(moov_before_mdat(after.at(made[k]))) << testing::PrintToString(top_boxes(after.at(made[k])));
      if (k + 1 < made.size()) {
        EXPECT_GE(r.codes.size(), 2u) << "a whole file before the last";
        EXPECT_TRUE(little_unused(r)) << r.unused << " of " << r.size
                                      << " bytes unused in a finished file (largest sample " << r.largest_sample << ")";
        continue;
      }
      const unsigned named = named_pictures(log, made[k], cut_at);
      std::printf("%s: cut at %.2f s, %zu pictures, %u named by the last rewrite before the cut\n", r.name.c_str(),
                  seconds, r.codes.size(), named);
      EXPECT_GE(r.codes.size(), size_t(named));
      EXPECT_GE(r.codes.size(), 1u);
      // Its sound as far as its pictures, unless the cut came as the file was finished.
      if (!finish_began(log, made[k], card_cut_at))
        expect_cut_sound(r, sound_overran());
      // One after the other, from the first (gaps only where the host lost pictures).
      EXPECT_LE(uint64_t(missing_frames({r})), lost) << testing::PrintToString(broken_steps(r.codes));
    }
  }

  // Puts the card back as it was for the next moment.
  void restore() {
    const KeepCase& c = GetParam();
    const size_t from = output_size();
    if (c.cut == Cut::kRemove) {
      ASSERT_EQ("ok", ctl("card insert"));
      ASSERT_TRUE(wait_output("/media/mmc bsize=", from)) << run_->output().substr(from);
    } else if (c.cut == Cut::kProtect) {
      ASSERT_EQ("ok", ctl("card protect off"));
    } else if (c.cut == Cut::kPowerCut) {
      ASSERT_EQ("ok", ctl("card cut-after off"));
    } else if (c.cut == Cut::kWriteError) {
      ASSERT_EQ("ok", ctl("card fail-writes EIO 0"));
    }
  }
};

TEST_P(KeepRecordings, EveryFilePlaysAfterTheCut) {
  const KeepCase& c = GetParam();
  const unsigned s = seed();
  // Each case draws from its own stream of the seed.
  std::seed_seq seq{s, unsigned(std::hash<std::string>{}(c.name))};
  std::mt19937 rng(seq);
  std::uniform_real_distribution<double> moment(3.0, 13.0);
  std::printf("seed %u (DVR_KEEP_SEED), case %s\n", s, c.name);
  boot_case();
  for (int k = 0; k < c.moments; k++) {
    const double at = moment(rng);
    std::printf("moment %d of %s: %.2f s after the start\n", k, c.name, at);
    cut_once(at, k);
    if (HasFatalFailure())
      return;
    restore();
  }
  if (c.cut != Cut::kKill)
    shut_down();
}

// Twenty moments in all: one per kill (each a boot of its own), several per
// boot where the program survives the cut.
INSTANTIATE_TEST_SUITE_P(
    Cuts, KeepRecordings,
    ::testing::Values(KeepCase{"kill_nosplit_a", Cut::kKill, "0", "0", 1},
                      KeepCase{"kill_nosplit_b", Cut::kKill, "0", "0", 1},
                      KeepCase{"kill_size_a", Cut::kKill, "4", "300", 1},
                      KeepCase{"kill_size_b", Cut::kKill, "4", "300", 1},
                      KeepCase{"kill_duration_a", Cut::kKill, "1", "4", 1},
                      KeepCase{"kill_duration_b", Cut::kKill, "1", "4", 1},
                      KeepCase{"remove_nosplit", Cut::kRemove, "0", "0", 3},
                      KeepCase{"remove_size", Cut::kRemove, "4", "300", 2},
                      KeepCase{"remove_duration", Cut::kRemove, "1", "4", 2},
                      KeepCase{"protect_nosplit", Cut::kProtect, "0", "0", 2},
                      KeepCase{"protect_size", Cut::kProtect, "4", "300", 3},
                      KeepCase{"protect_duration", Cut::kProtect, "1", "4", 2},
                      // Beyond the twenty: the card's own power cut across duration splits.
                      KeepCase{"powercut_duration", Cut::kPowerCut, "1", "4", 2},
                      // A write error: the file is finished with what reached the card.
                      KeepCase{"writeerror_nosplit", Cut::kWriteError, "0", "0", 2}),
    [](const ::testing::TestParamInfo<KeepCase>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace recsys
