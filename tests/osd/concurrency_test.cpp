// The user interface's shared state under several threads at once (the
// thread-sanitizer build runs these): posters against the key wait, the
// notice from another thread against flips, the window registers from the
// display's side.
#include <atomic>
#include <thread>
#include <vector>

#include "tests/support/ui_fixture.h"

using namespace osd_test;

namespace {

TEST_F(UiBoard, ThreePostersAgainstTheKeyWait) {
  constexpr int kPosts = 200;
  std::atomic<int> done{0};
  std::vector<std::thread> posters;
  for (int t = 0; t < 3; t++)
    posters.emplace_back([t, &done] {
      for (int i = 0; i < kPosts; i++) {
        if (i % 50 == 0)
          custom_event("status");
        dvr_post_key(0x80u << t);
      }
      done.fetch_add(1);
    });
  int seen = 0;
  while (done.load() < 3 || ui_pending_key() != 0) {
    const uint32_t key = dvr_wait_key(1);
    if (key)
      EXPECT_TRUE(key == 0x80 || key == 0x100 || key == 0x200) << key;
    seen += key != 0;
  }
  for (std::thread& p : posters)
    p.join();
  EXPECT_GE(seen, 1);
  EXPECT_LE(seen, 3 * kPosts);
}

TEST_F(UiBoard, NoticeFromAnotherThreadAgainstFlipsAndDrawing) {
  std::atomic<bool> stop{false};
  std::thread updater([&] {
    for (int i = 0; i < 40; i++)
      dvr_show_text(i % 2 ? "Writing image 10%" : "Erasing");
    stop.store(true);
  });
  do {
    fillSquare(OsdRect{300, 300, 50, 20}, 0xFF, 5);
    overlay_flip();
  } while (!stop.load());
  updater.join();
  EXPECT_EQ(attr_at(97, 97), ui_layout().menu_alpha);
}

TEST_F(UiBoard, WindowRegistersFromTheDisplaySide) {
  std::atomic<bool> stop{false};
  std::thread display([&] {
    for (int i = 0; i < 200; i++)
      overlay_set_window(i % 2 ? 9 : 7);
    stop.store(true);
  });
  int zooms = 0;
  do {
    zooms += osd_zoom();
    overlay_flip();
  } while (!stop.load());
  display.join();
  EXPECT_GT(zooms, 0);
  EXPECT_EQ(osd_zoom(), 2);
}

}  // namespace
