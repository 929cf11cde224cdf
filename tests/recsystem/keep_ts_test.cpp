// MPEG-TS recordings of the whole program cut short: the program killed or
// the card pulled once the card holds more than the 1 MiB write buffer, at
// moments drawn from a printed fixed seed after that; and the card's own
// power cut. Afterwards every file is whole transport stream packets, each
// starting with its sync byte, that ffmpeg decodes without a word (so its
// last picture is whole or absent), holding at least what the program said
// was on the card; earlier files are untouched. A power cut tears what the
// card was writing (it commits whole 512-byte sectors): there, what the
// program said was on the card before the cut is a whole recording.
//
// DVR_KEEP_SEED draws other moments (scripts/keep_sweep.sh).
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <thread>

#include "tests/recsystem/recsystem_util.h"
#include "tests/support/eventually.h"
#include "tests/support/host_file.h"
#include "tests/support/ts_check.h"

namespace recsys {
namespace {

constexpr unsigned kTsDefaultSeed = 4646;
constexpr size_t kWriteBuffer = 1 << 20;  // the record thread's stream buffer

enum class TsCut { kKill, kRemove, kPowerCut };

struct TsKeepCase {
  const char* name;
  TsCut cut;
  int moments;  // cuts in one boot (one for a kill)
};

void PrintTo(const TsKeepCase& c, std::ostream* os) { *os << c.name; }

unsigned ts_seed() {
  const char* s = std::getenv("DVR_KEEP_SEED");
  return s && *s ? unsigned(std::strtoul(s, nullptr, 10)) : kTsDefaultSeed;
}

// The most bytes the program said were on the card for the file, in the log
// between the file's opening and `until` (or the next file's opening).
uint64_t bytes_on_card(const std::string& log, const std::string& name, size_t until) {
  const size_t opened = log.rfind("recording to /media/mmc/DCIM/" + name, until);
  if (opened == std::string::npos)
    return 0;
  until = std::min(until, log.find("recording to /media/mmc/DCIM/", opened + 1));
  uint64_t most = 0;
  const std::string key = "ts: on the card up to ";
  for (size_t at = log.find(key, opened); at != std::string::npos && at < until; at = log.find(key, at + 1))
    most = std::max<uint64_t>(most, std::strtoull(log.c_str() + at + key.size(), nullptr, 10));
  return most;
}

// Whole packets, each with its sync byte, in a sound transport stream.
void expect_whole_packets(const std::string& bytes) {
  EXPECT_EQ(0u, bytes.size() % 188) << bytes.size() << " bytes: a torn packet at the end";
  size_t no_sync = 0;
  for (size_t at = 0; at + 188 <= bytes.size(); at += 188)
    no_sync += uint8_t(bytes[at]) != 0x47 ? 1 : 0;
  EXPECT_EQ(0u, no_sync) << "packets without their sync byte";
  const TsReport ts = ts_check(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
  EXPECT_TRUE(ts.errors.empty()) << ts.errors.size() << " errors, first " << ts.errors.front();
}

class KeepTsRecordings : public RecSystem, public ::testing::WithParamInterface<TsKeepCase> {
protected:
  std::map<std::string, std::string> card_contents() {
    std::map<std::string, std::string> out;
    for (const std::string& f : card_files())
      if (f.size() > 3 && f.substr(f.size() - 3) == ".ts")
        out[f] = host_file_text(card_path(f));
    return out;
  }

  // What ffmpeg makes of bytes as a file of their own.
  Recording examine_bytes(const std::string& bytes, const std::string& name) {
    const std::string path = board_.root() + "/" + name;
    std::ofstream(path, std::ios::binary) << bytes;
    Recording r = examine(path, kWidth, kHeight);
    std::remove(path.c_str());
    return r;
  }

  // A recording that ffmpeg decodes without a word, its pictures one after
  // the other from an IDR (gaps only where the host lost pictures).
  void expect_plays(const Recording& r, uint64_t repeats, uint64_t lost) {
    EXPECT_EQ("", r.decode_text);
    EXPECT_EQ("h264", r.codec);
    EXPECT_TRUE(r.starts_with_idr);
    EXPECT_GE(r.codes.size(), 1u);
    EXPECT_TRUE(codes_go_forward(r.codes, repeats)) << testing::PrintToString(broken_steps(r.codes));
    EXPECT_LE(uint64_t(missing_frames({r})), lost) << testing::PrintToString(broken_steps(r.codes));
  }

  // The bytes on the card of the recordings not in `before`.
  uint64_t new_bytes(const std::map<std::string, std::string>& before) {
    uint64_t n = 0;
    for (const std::string& f : card_files()) {
      std::error_code ec;
      const uint64_t size = std::filesystem::file_size(card_path(f), ec);
      if (!ec && f.size() > 3 && f.substr(f.size() - 3) == ".ts" && !before.count(f))
        n += size;
    }
    return n;
  }

  // One moment: a recording cut `extra` seconds after the card took more
  // than the write buffer of it (a power cut after `extra` MB); the files checked.
  void cut_once(double extra, int moment) {
    const TsKeepCase& c = GetParam();
    SCOPED_TRACE("moment " + std::to_string(moment) + ", " + std::to_string(extra));
    const std::map<std::string, std::string> before = card_contents();
    const uint64_t repeats0 = frames_repeated();
    const uint64_t lost0 = frames_lost();
    const size_t started = output_size();
    start_recording();
    if (c.cut == TsCut::kPowerCut) {
      ASSERT_EQ("ok", ctl("card cut-after " + std::to_string(uint64_t(extra * 1e6))));
      ASSERT_TRUE(eventually([&] { return ctl("card cut-after") == "ok cut"; }));
      // The program learns of it at its next sync, and stops.
      ASSERT_TRUE(wait_output("record files closed", started)) << run_->output().substr(started);
    } else {
      // (A host too loaded to keep real time may have ended files at pauses of its own.)
      ASSERT_TRUE(eventually([&] { return new_bytes(before) > kWriteBuffer; })) << run_->output().substr(started);
      std::this_thread::sleep_for(std::chrono::milliseconds(int(extra * 1000)));
    }
    const uint64_t repeats = frames_repeated() - repeats0;
    uint64_t lost = frames_lost() - lost0;
    // What the log holds now was written before the cut (but for the card's
    // own cut, which the program does not see when it comes: all it said).
    const size_t cut_at = c.cut == TsCut::kPowerCut ? std::string::npos : output_size();
    if (c.cut == TsCut::kKill) {
      ASSERT_EQ(0, run_->signal(SIGKILL));
      run_->wait_exit();
    } else if (c.cut == TsCut::kRemove) {
      ASSERT_EQ("ok", ctl("card remove"));
      ASSERT_TRUE(wait_output("record files closed", cut_at)) << run_->output().substr(cut_at);
      lost = frames_lost() - lost0;
    }
    const std::string log = run_->output();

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
    for (size_t k = 0; k < made.size(); ++k) {
      SCOPED_TRACE(made[k]);
      const std::string& bytes = after.at(made[k]);
      const bool last = k + 1 == made.size();
      const uint64_t said = bytes_on_card(log, made[k], cut_at);
      std::printf("%s: cut at %.2f, %zu bytes, %llu said to be on the card before\n", made[k].c_str(), extra,
                  bytes.size(), static_cast<unsigned long long>(said));
      EXPECT_GE(bytes.size(), said);
      if (last && c.cut == TsCut::kPowerCut) {
        // The part the program said was on the card is a whole recording.
        ASSERT_GT(said, 0u) << "no checkpoint before the power cut";
        const std::string kept = bytes.substr(0, std::min<uint64_t>(said, bytes.size()));
        expect_whole_packets(kept);
        expect_plays(examine_bytes(kept, "kept.ts"), repeats, lost);
        continue;
      }
      if (last && bytes.empty() && said == 0)
        continue;  // a file the cut found before its first write (after a pause of a loaded host)
      expect_whole_packets(bytes);
      expect_plays(examine(card_path(made[k]), kWidth, kHeight), repeats, lost);
    }
  }

  // Puts the card back as it was for the next moment.
  void restore() {
    const TsKeepCase& c = GetParam();
    const size_t from = output_size();
    if (c.cut == TsCut::kRemove) {
      ASSERT_EQ("ok", ctl("card insert"));
      ASSERT_TRUE(wait_output("/media/mmc bsize=", from)) << run_->output().substr(from);
    } else if (c.cut == TsCut::kPowerCut) {
      ASSERT_EQ("ok", ctl("card cut-after off"));
    }
  }
};

TEST_P(KeepTsRecordings, EveryFileIsWholePacketsAfterTheCut) {
  const TsKeepCase& c = GetParam();
  const unsigned s = ts_seed();
  std::seed_seq seq{s, unsigned(std::hash<std::string>{}(c.name))};
  std::mt19937 rng(seq);
  // Seconds after the card took the write buffer; a power cut's megabytes.
  std::uniform_real_distribution<double> moment(c.cut == TsCut::kPowerCut ? 1.2 : 0.0,
                                                c.cut == TsCut::kPowerCut ? 2.4 : 3.0);
  std::printf("seed %u (DVR_KEEP_SEED), case %s\n", s, c.name);
  boot({{"Video[0].Width", std::to_string(kWidth)},
        {"Video[0].Height", std::to_string(kHeight)},
        {"Recording.Format", "1"}});
  for (int k = 0; k < c.moments; k++) {
    const double at = moment(rng);
    std::printf("moment %d of %s: %.2f\n", k, c.name, at);
    cut_once(at, k);
    if (HasFatalFailure())
      return;
    restore();
  }
  if (c.cut != TsCut::kKill)
    shut_down();
}

INSTANTIATE_TEST_SUITE_P(Cuts, KeepTsRecordings,
                         ::testing::Values(TsKeepCase{"kill_a", TsCut::kKill, 1}, TsKeepCase{"kill_b", TsCut::kKill, 1},
                                           TsKeepCase{"remove", TsCut::kRemove, 2},
                                           TsKeepCase{"powercut", TsCut::kPowerCut, 2}),
                         [](const ::testing::TestParamInfo<TsKeepCase>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace recsys
