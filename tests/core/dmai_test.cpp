/*
 * Exercises the platform layer's thread and memory primitives. These are the pointer FIFO (with
 * its pollable descriptor and flush signal), the rendezvous barrier and its forced release, the
 * pause gate, and arena buffers with their physical addresses. The file also covers buffer tables
 * handed out by use mask, the size rule for video standards and the CPU load reading. Tests that
 * need the arena call Dmai_init first. Blocking is checked with helper threads and atomics; short
 * sleeps give the helpers time to reach the blocking call before the main thread checks or
 * releases them.
 */
#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "core/threads.h"
#include "core/util.h"
#include "display/videostd.h"
#include "platform/arena.h"
#include "platform/dmai/dmai.h"

namespace {

// With a zero timeout, poll returns at once, so this reports whether data is waiting now.
bool readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, 0) == 1 && (p.revents & POLLIN);
}

TEST(Fifo, PutMakesDescriptorReadableAndGetKeepsOrder) {
  Fifo_Handle f = Fifo_create(&Fifo_Attrs_DEFAULT);
  ASSERT_NE(f, nullptr);
  // The two descriptor getters agree, and Fifo_get_fd returns -1 for a null handle.
  EXPECT_EQ(Fifo_get_fd(f), Fifo_getFd(f));
  EXPECT_EQ(Fifo_get_fd(nullptr), -1);
  // The descriptor is readable exactly while entries are queued: not before the first put, and not
  // again once both entries are taken.
  EXPECT_FALSE(readable(Fifo_getFd(f)));
  EXPECT_EQ(Fifo_poll(f, 0), 0);
  int a = 1, b = 2;
  EXPECT_EQ(Fifo_put(f, &a), Dmai_EOK);
  EXPECT_TRUE(readable(Fifo_getFd(f)));
  EXPECT_EQ(Fifo_poll(f, 0), 1);
  EXPECT_EQ(Fifo_put(f, &b), Dmai_EOK);
  // A null entry is refused with Dmai_EIO and not queued, so the count stays at two.
  EXPECT_EQ(Fifo_put(f, nullptr), Dmai_EIO);
  EXPECT_EQ(Fifo_getNumEntries(f), 2);
  void* p = nullptr;
  EXPECT_EQ(Fifo_get(f, &p), Dmai_EOK);
  EXPECT_EQ(p, &a);
  EXPECT_EQ(Fifo_get(f, &p), Dmai_EOK);
  EXPECT_EQ(p, &b);
  EXPECT_EQ(Fifo_getNumEntries(f), 0);
  EXPECT_FALSE(readable(Fifo_getFd(f)));
  Fifo_delete(f);
}

TEST(Fifo, FlushWakesBlockedGet) {
  Fifo_Handle f = Fifo_create(nullptr);
  ASSERT_NE(f, nullptr);
  // Written only by the reader thread and read only after join.
  std::atomic<int> result{-100};
  std::thread reader([&] {
    void* p = &result;
    result = Fifo_get(f, &p);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // let it block (the result does not depend on it)
  // The flush reaches the reader whether it is already blocked in Fifo_get or calls it afterwards.
  EXPECT_EQ(Fifo_flush(f), Dmai_EOK);
  reader.join();
  EXPECT_EQ(result.load(), Dmai_EFLUSH);
  // The flush is delivered once; afterwards the FIFO works as before.
  int x = 0;
  void* p = nullptr;
  EXPECT_EQ(Fifo_put(f, &x), Dmai_EOK);
  EXPECT_EQ(Fifo_get(f, &p), Dmai_EOK);
  EXPECT_EQ(p, &x);
  Fifo_delete(f);
}

TEST(Fifo, NonBlockingGet) {
  Fifo_Handle f = Fifo_create(nullptr);
  ASSERT_NE(f, nullptr);
  int x = 0;
  // p starts non-null so the test can see the call clear it when the FIFO is empty.
  void* p = &x;
  EXPECT_EQ(Fifo_get_nonblocking(f, &p), 0);
  EXPECT_EQ(p, nullptr);
  Fifo_put(f, &x);
  EXPECT_EQ(Fifo_get_nonblocking(f, &p), 0);
  EXPECT_EQ(p, &x);
  EXPECT_EQ(Fifo_getNumEntries(f), 0);
  Fifo_put(f, &x);
  Fifo_flush(f);
  EXPECT_EQ(Fifo_get_nonblocking(f, &p), 0);  // what was queued before the flush comes first
  EXPECT_EQ(p, &x);
  // A return of 1 reports the pending flush and consumes it; the next call on the empty FIFO
  // returns 0 with p cleared.
  EXPECT_EQ(Fifo_get_nonblocking(f, &p), 1);
  EXPECT_EQ(Fifo_get_nonblocking(f, &p), 0);
  EXPECT_EQ(p, nullptr);
  Fifo_delete(f);
}

TEST(Rendezvous, MeetReleasesAllPartiesTogether) {
  constexpr int kParties = 4;
  Rendezvous_Handle r = Rendezvous_create(kParties, &Rendezvous_Attrs_DEFAULT);
  ASSERT_NE(r, nullptr);
  // A barrier of zero parties is refused.
  EXPECT_EQ(Rendezvous_create(0, nullptr), nullptr);
  std::atomic<int> arrived{0}, left{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kParties - 1; i++)
    threads.emplace_back([&] {
      // Counted before the meet, so the main thread's wait only proves each thread has started;
      // the sleep then gives them time to block inside the meet.
      arrived++;
      myRendezvousMeet(r, "t");
      left++;
    });
  while (arrived.load() < kParties - 1)
    std::this_thread::yield();
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(left.load(), 0);  // nobody passes before the last party
  // The fourth party arrives here, which releases the three waiters.
  myRendezvousMeet(r, "main");
  for (auto& t : threads)
    t.join();
  EXPECT_EQ(left.load(), kParties - 1);
  myRendezvousMeet(nullptr, "none");  // an empty handle returns at once
  Rendezvous_delete(r);
}

TEST(Rendezvous, ForceReleasesWaitersAndLaterMeets) {
  // Thirteen parties but far fewer threads ever meet, so only Rendezvous_force can release the
  // waiters.
  Rendezvous_Handle r = Rendezvous_create(13, nullptr);
  ASSERT_NE(r, nullptr);
  std::atomic<int> left{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; i++)
    threads.emplace_back([&] {
      Rendezvous_meet(r);
      left++;
    });
  // Force may run before some threads reach the meet. They still pass because the forced state
  // persists, as the later meet on the main thread shows.
  Rendezvous_force(r);
  for (auto& t : threads)
    t.join();
  EXPECT_EQ(left.load(), 3);
  Rendezvous_meet(r);  // passes: forced
  // myRendezvousCleanup announces itself on stderr with the caller's name, which is captured and
  // searched.
  testing::internal::CaptureStderr();
  myRendezvousCleanup(r, "main");
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("myRendezvousCleanup: main\n"), std::string::npos);
  Rendezvous_delete(r);
}

TEST(Pause, TestBlocksOnlyWhileOn) {
  Pause_Handle p = Pause_create(nullptr);
  ASSERT_NE(p, nullptr);
  Pause_test(p);  // off: passes
  Pause_on(p);
  std::atomic<bool> passed{false};
  std::thread t([&] {
    Pause_test(p);
    passed = true;
  });
  // While the gate is on, the helper must still be held in Pause_test after the sleep; Pause_off
  // then lets it through.
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(passed.load());
  Pause_off(p);
  t.join();
  EXPECT_TRUE(passed.load());
  Pause_delete(p);
}

TEST(Buffer, ArenaAddressesAre32BitAndRoundTrip) {
  Dmai_init();
  Buffer_Handle b = Buffer_create(100000, &Buffer_Attrs_DEFAULT);
  ASSERT_NE(b, nullptr);
  // Arena buffers have physical addresses at or above kArenaPhysBase, aligned to 32 bytes.
  // arena_virt and arena_phys map between these addresses and user pointers at any offset.
  uint32_t phys = Buffer_getPhysicalPtr(b);
  EXPECT_GE(phys, kArenaPhysBase);
  EXPECT_EQ(phys % 32, 0u);
  EXPECT_EQ(arena_virt(phys), Buffer_getUserPtr(b));
  EXPECT_EQ(arena_phys(Buffer_getUserPtr(b) + 4000), phys + 4000);
  // The lookup gives 0 when the range leaves the buffer (200000 bytes from the start of a
  // 100000-byte one) or lies outside the arena, as a stack variable does.
  EXPECT_EQ(Memory_getBufferPhysicalAddress(Buffer_getUserPtr(b) + 16, 1000), phys + 16);
  EXPECT_EQ(Memory_getBufferPhysicalAddress(Buffer_getUserPtr(b), 200000), 0u);  // runs past the piece
  int host_var = 0;
  EXPECT_EQ(Memory_getBufferPhysicalAddress(&host_var, 4), 0u);
  EXPECT_EQ(Buffer_getSize(b), 100000);
  // A window onto part of it.
  Buffer_Attrs ref = Buffer_Attrs_DEFAULT;
  ref.reference = true;
  // A reference buffer has no storage of its own: its user pointer is null until set, and its
  // physical address then follows that pointer, here phys + 1024.
  Buffer_Handle w = Buffer_create(512, &ref);
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(Buffer_getUserPtr(w), nullptr);
  Buffer_setUserPtr(w, Buffer_getUserPtr(b) + 1024);
  EXPECT_EQ(Buffer_getPhysicalPtr(w), phys + 1024);
  Buffer_delete(w);
  Buffer_delete(b);
  EXPECT_EQ(Buffer_create(-1, nullptr), nullptr);
}

TEST(Buffer, TableHandsOutFreeBuffersByUseMask) {
  BufferGfx_Attrs ga = BufferGfx_Attrs_DEFAULT;
  ga.colorSpace = ColorSpace_UYVY;
  // With both bits set, each buffer handed out has holders 1 and 2 and is free again only when
  // both are released.
  ga.bAttrs.useMask = 3;
  BufTab_Handle t = BufTab_create(3, 4096, &ga.bAttrs);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(BufTab_getNumBufs(t), 3);
  for (int i = 0; i < 3; i++) {
    EXPECT_EQ(Buffer_getId(BufTab_getBuf(t, i)), i);
    EXPECT_EQ(BufferGfx_getColorSpace(BufTab_getBuf(t, i)), ColorSpace_UYVY);
  }
  EXPECT_EQ(BufTab_getBuf(t, 3), nullptr);
  // freeAll marks every buffer free; each getFreeBuf then hands out a different one until none is
  // left.
  BufTab_freeAll(t);
  Buffer_Handle a = BufTab_getFreeBuf(t);
  Buffer_Handle b = BufTab_getFreeBuf(t);
  Buffer_Handle c = BufTab_getFreeBuf(t);
  ASSERT_TRUE(a && b && c);
  EXPECT_NE(a, b);
  EXPECT_EQ(BufTab_getFreeBuf(t), nullptr);
  EXPECT_EQ(Buffer_getUseMask(b), 3);
  Buffer_freeUseMask(b, 1);  // one holder left
  EXPECT_EQ(BufTab_getFreeBuf(t), nullptr);
  Buffer_freeUseMask(b, 2);
  EXPECT_EQ(BufTab_getFreeBuf(t), b);
  BufTab_delete(t);
}

TEST(BufferGfx, CalcDimensions) {
  // Installs the rule BufferGfx_calcDimensions consults, before any call below.
  videostd_install_size_rule();
  struct Case {
    int32_t std;
    ColorSpace_Type cs;
    int rc;
    int32_t w, h, line;
  } cases[] = {
      {14, ColorSpace_YUV420PSEMI, Dmai_EOK, 1920, 1080, 1920},
      {14, ColorSpace_UYVY, Dmai_EOK, 1920, 1080, 3840},
      {9, ColorSpace_UYVY, Dmai_EOK, 1280, 720, 2560},
      {5, ColorSpace_YUV420PSEMI, Dmai_EOK, 720, 480, 720},
      {2, ColorSpace_UYVY, Dmai_EINVAL, 0, 0, 0},
      {999, ColorSpace_UYVY, Dmai_EINVAL, 0, 0, 0},
  };
  // Line length is width times bytes per pixel of the first plane: 1920 for the semi-planar
  // layout, 3840 for two-byte UYVY. Rejected standards return Dmai_EINVAL, and their dimensions
  // are not checked.
  for (const auto& c : cases) {
    BufferGfx_Dimensions d;
    EXPECT_EQ(BufferGfx_calcDimensions(c.std, c.cs, &d), c.rc) << c.std;
    if (c.rc == Dmai_EOK) {
      EXPECT_EQ(d.width, c.w);
      EXPECT_EQ(d.height, c.h);
      EXPECT_EQ(d.lineLength, c.line);
    }
  }
}

TEST(Cpu, LoadIsAPercentage) {
  Cpu_Handle c = Cpu_create(&Cpu_Attrs_DEFAULT);
  ASSERT_NE(c, nullptr);
  int32_t load = -1;
  // The load is an integer percentage, 0 to 100.
  EXPECT_EQ(Cpu_getLoad(c, &load), Dmai_EOK);
  EXPECT_GE(load, 0);
  EXPECT_LE(load, 100);
  Cpu_delete(c);
}

}  // namespace
