// The weave of an interlaced input captured field by field, entry by entry:
// which frames come of a run of fields, the capture's stand-ins among them,
// and what each frame holds in its two fields' rows.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "capture/video_weave.h"
#include "core/framecopy.h"
#include "core/log.h"
#include "platform/dmai/dmai.h"

namespace {

constexpr uint32_t kPitch = 32, kFieldLines = 8;
constexpr uint32_t kFieldTicks = 1501;  // 59.94 fields a second

// One capture entry: the picture in a slot (its bytes all `value`), its kind and time.
struct Take {
  char slot;  // which capture slot holds it ('a' to 'f'); a repeat reads the same slot again
  uint8_t value;
  FieldKind kind;
  uint32_t ts;
};

// A frame the weave gave: its time and the values of its even and odd rows.
struct Woven {
  uint32_t ts;
  int top, bottom;
  bool operator==(const Woven&) const = default;
};

void PrintTo(const Woven& w, std::ostream* os) {
  *os << "{" << w.ts << ": " << w.top << "/" << w.bottom << "}";
}

// The value of a row parity throughout the frame's luma and chroma; -1 when mixed.
int rows_value(const FieldWeave& w, uint32_t parity) {
  const uint8_t* f = weave_frame(w);
  const int v = f[parity * kPitch];
  for (uint32_t row = parity; row < kFieldLines * 3; row += 2)
    for (uint32_t x = 0; x < kPitch; ++x)
      if (f[row * kPitch + x] != v)
        return -1;
  return v;
}

class Weave : public ::testing::Test {
protected:
  void SetUp() override {
    Dmai_init();
    Framecopy2_open();
    log_init();
    for (char s = 'a'; s <= 'f'; ++s) {
      slots_[s] = Buffer_create(int32_t(kPitch * kFieldLines * 3 / 2), nullptr);
      ASSERT_NE(slots_[s], nullptr);
    }
  }
  void TearDown() override {
    for (auto& [s, b] : slots_)
      Buffer_delete(b);
  }

  std::vector<Woven> run(const std::vector<Take>& takes, uint64_t* dropped) {
    FieldWeave w;
    EXPECT_EQ(weave_open(&w, kPitch, kFieldLines, false, 59940), 0);
    std::vector<Woven> out;
    for (const Take& t : takes) {
      Buffer_Handle b = slots_.at(t.slot);
      std::memset(Buffer_getUserPtr(b), t.value, size_t(kPitch * kFieldLines * 3 / 2));
      uint32_t ts = 0;
      if (weave_take(&w, Buffer_getPhysicalPtr(b), t.ts, t.kind, &ts))
        out.push_back({ts, rows_value(w, 0), rows_value(w, 1)});
    }
    *dropped = w.dropped;
    return out;
  }

  std::map<char, Buffer_Handle> slots_;
};

// Top field first. Field n is captured at n field periods; its slot's bytes are n.
TEST_F(Weave, StandInsNeverMakeAFrameOfTwoInputFrames) {
  const FieldKind T = FieldKind::kTop, B = FieldKind::kBottom, W = FieldKind::kWhole;
  const auto at = [](uint32_t n) { return n * kFieldTicks; };
  constexpr uint32_t kLate = 60000;  // a time-out's repeat, long after
  struct Case {
    const char* what;
    std::vector<Take> takes;
    std::vector<Woven> frames;
    uint64_t dropped;
  } const cases[] = {
      {"pairs", {{'a', 0, T, at(0)}, {'b', 1, B, at(1)}, {'c', 2, T, at(2)}, {'d', 3, B, at(3)}},
       {{at(0), 0, 1}, {at(2), 2, 3}}, 0},
      {"the repeat of the field that completed a frame: that frame again, at the repeat's time",
       {{'a', 0, T, at(0)}, {'b', 1, B, at(1)}, {'b', 1, B, kLate}, {'b', 1, B, kLate + 22500},
        {'c', 2, T, kLate + 30000}, {'d', 3, B, kLate + 30000 + kFieldTicks}},
       {{at(0), 0, 1}, {kLate, 0, 1}, {kLate + 22500, 0, 1}, {kLate + 30000, 2, 3}}, 0},
      {"the repeat of a first field still waiting: nothing, and its frame still comes",
       {{'a', 0, T, at(0)}, {'b', 1, B, at(1)}, {'c', 2, T, at(2)}, {'c', 2, T, at(2) + 900},
        {'d', 3, B, at(3)}},
       {{at(0), 0, 1}, {at(2), 2, 3}}, 0},
      {"a second field again in another slot is no repeat: dropped",
       {{'a', 0, T, at(0)}, {'b', 1, B, at(1)}, {'d', 3, B, at(3)}}, {{at(0), 0, 1}}, 1},
      {"the repeat of a field whose frame a first field has begun to overwrite: dropped with it",
       {{'a', 0, T, at(0)}, {'b', 1, B, at(1)}, {'c', 2, T, at(2)}, {'b', 1, B, kLate}}, {{at(0), 0, 1}}, 2},
      {"a whole picture standing in fills both fields; a field after it is no repeat of it",
       {{'a', 0, T, at(0)}, {'b', 1, B, at(1)}, {'e', 9, W, at(2)}, {'b', 1, B, kLate}},
       {{at(0), 0, 1}, {at(2), 9, 9}}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    uint64_t dropped = 0;
    EXPECT_EQ(run(c.takes, &dropped), c.frames);
    EXPECT_EQ(dropped, c.dropped);
  }
}

}  // namespace
