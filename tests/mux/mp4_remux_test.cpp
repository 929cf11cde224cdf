// Remuxing needs a linked writer and reader: anything else is refused.
#include "tests/mux/mp4_fixture.h"
#include "tests/support/log_text.h"

namespace {

TEST(Mp4Remux, OnlyALinkedWriterAndReaderAreRemuxable) {
  struct Case {
    const char* what;
    bool first_reader, second_reader;
    bool linked;
  };
  const Case cases[] = {
      {"a lone writer", false, false, false},
      {"a lone reader", true, true, false},
      {"two linked readers", true, true, true},
      {"two linked writers", false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    muxer* a = c.first_reader ? mp4_new_reader() : mp4_new_writer();
    muxer* b = c.linked ? (c.second_reader ? mp4_new_reader() : mp4_new_writer()) : nullptr;
    if (b) {
      a->linked = b;
      b->linked = a;
    }
    LogCapture log;
    EXPECT_EQ(mp4_remux(a), -1);
    if (b)
      EXPECT_EQ(mp4_remux(b), -1);
    EXPECT_EQ(log.count("mp4_remux: not a remuxable handle\n"), b ? 2u : 1u);
    mp4_delete(a);  // a linked muxer goes with it
  }
  LogCapture log;
  EXPECT_EQ(mp4_remux(nullptr), -1);
  EXPECT_TRUE(log.has("mp4_remux: not a remuxable handle\n"));
}

}  // namespace
