// Fan-out of one producer to three readers: the stream rings, where every
// reader reads the entry in place by sequence number, against the same
// fan-out done with a mutex, a condition and a copy per reader (written for
// this benchmark: no peer's code, and the output says so). Both sides
// hold the producer back by the same window so that neither loses entries,
// and both readers look at the first 64 bytes of every entry.
//
//   bench_streams --benchmark_counters_tabular=true
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "app/registrations.h"
#include "core/stream.h"
#include "core/stream_reader.h"

namespace {

constexpr int kReaders = 3;
constexpr uint32_t kFrame1080p = 1920 * 1080 * 3 / 2;  // one NV12 picture

// CPU seconds of every thread of the process so far: on a loaded host the
// work an entry costs, where the real time also holds the waits for a core.
double process_cpu_seconds() {
  struct rusage ru {};
  getrusage(RUSAGE_SELF, &ru);
  return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) + double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

uint32_t window_for(uint32_t len) { return len >= 65536 ? 6 : 256; }

// What a reader does with an entry: looks at its start.
uint32_t touch(const uint8_t* p, uint32_t len) {
  uint32_t sum = 0;
  for (uint32_t i = 0; i < 64 && i < len; ++i)
    sum += p[i];
  return sum;
}

struct Progress {
  std::atomic<uint64_t> consumed[kReaders] = {};
  uint64_t slowest() const {
    uint64_t m = consumed[0].load(std::memory_order_acquire);
    for (int r = 1; r < kReaders; ++r)
      m = std::min(m, consumed[r].load(std::memory_order_acquire));
    return m;
  }
  void hold_back(uint64_t produced, uint32_t window) const {
    while (produced - slowest() >= window)
      std::this_thread::yield();
  }
};

void BM_RingFanout(benchmark::State& state) {
  const uint32_t len = uint32_t(state.range(0));
  const uint32_t window = window_for(len);
  const uint32_t entries = 1024;
  std::vector<uint8_t> mem(size_t(len) * (window + 4) + (1 << 20));
  StreamControl control{};
  StreamQueue queue{};
  stream_register(&control, &queue, VIDEO_STREAM1);
  ringbuffer_init_mem(&queue, mem, 0, entries, 32);

  Progress progress;
  StreamState states[kReaders] = {};
  for (auto& st : states)
    stream_state_attach(VIDEO_STREAM1, StreamMode_H264_ES, &st);
  std::atomic<uint32_t> losses{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < kReaders; ++r) {
    readers.emplace_back([&, r] {
      uint32_t sink = 0;
      for (;;) {
        StreamBuffer* sb = stream_state_dequeue(&states[r]);
        if (!sb)
          break;
        // The next dequeue checks that this entry was not overwritten meanwhile.
        sink += touch(Buffer_getUserPtr(sb->buf), uint32_t(Buffer_getNumBytesUsed(sb->buf)));
        progress.consumed[r].fetch_add(1, std::memory_order_release);
      }
      benchmark::DoNotOptimize(sink);
      losses += states[r].losses;
    });
  }

  uint64_t produced = 0;
  uint32_t ts = 0;
  const double cpu0 = process_cpu_seconds();
  for (auto _ : state) {
    progress.hold_back(produced, window);
    auto off = ringbuffer_preallocate(&queue, len);
    if (!off) {
      state.SkipWithError("reservation refused");
      break;
    }
    // The encoder writes the entry in place; here only its head.
    std::memset(mem.data() + *off, uint8_t(produced), 64);
    ringbuffer_commit(&queue, len, ts += 3000, produced % 30 == 0 ? kEntryKeyFrame : 0);
    produced++;
  }
  while (progress.slowest() < produced)
    std::this_thread::yield();
  const double cpu = process_cpu_seconds() - cpu0;
  stream_set_state(&control, 0);
  for (auto& t : readers)
    t.join();
  for (auto& st : states)
    stream_state_detach(&st);
  stream_unregister(VIDEO_STREAM1);
  ringbuffer_free(&queue);

  state.SetItemsProcessed(int64_t(produced));
  state.counters["entries/s"] = benchmark::Counter(double(produced), benchmark::Counter::kIsRate);
  state.counters["time/entry"] =
      benchmark::Counter(double(produced), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["losses"] = losses.load();
  state.counters["cpu/entry_us"] = produced ? cpu * 1e6 / double(produced) : 0;
}

struct CopyQueue {
  std::mutex m;
  std::condition_variable cv;
  std::deque<std::vector<uint8_t>> q;
  bool done = false;
};

void BM_CopyFanout(benchmark::State& state) {
  const uint32_t len = uint32_t(state.range(0));
  const uint32_t window = window_for(len);
  Progress progress;
  CopyQueue queues[kReaders];
  std::vector<uint8_t> frame(len);
  std::vector<std::thread> readers;
  for (int r = 0; r < kReaders; ++r) {
    readers.emplace_back([&, r] {
      uint32_t sink = 0;
      CopyQueue& cq = queues[r];
      for (;;) {
        std::vector<uint8_t> entry;
        {
          std::unique_lock<std::mutex> lock(cq.m);
          cq.cv.wait(lock, [&] { return !cq.q.empty() || cq.done; });
          if (cq.q.empty())
            break;
          entry = std::move(cq.q.front());
          cq.q.pop_front();
        }
        sink += touch(entry.data(), uint32_t(entry.size()));
        progress.consumed[r].fetch_add(1, std::memory_order_release);
      }
      benchmark::DoNotOptimize(sink);
    });
  }

  uint64_t produced = 0;
  const double cpu0 = process_cpu_seconds();
  for (auto _ : state) {
    progress.hold_back(produced, window);
    std::memset(frame.data(), uint8_t(produced), 64);
    for (CopyQueue& cq : queues) {
      std::vector<uint8_t> copy(frame.begin(), frame.end());
      {
        std::lock_guard<std::mutex> lock(cq.m);
        cq.q.push_back(std::move(copy));
      }
      cq.cv.notify_one();
    }
    produced++;
  }
  while (progress.slowest() < produced)
    std::this_thread::yield();
  const double cpu = process_cpu_seconds() - cpu0;
  for (CopyQueue& cq : queues) {
    {
      std::lock_guard<std::mutex> lock(cq.m);
      cq.done = true;
    }
    cq.cv.notify_all();
  }
  for (auto& t : readers)
    t.join();

  state.SetItemsProcessed(int64_t(produced));
  state.counters["entries/s"] = benchmark::Counter(double(produced), benchmark::Counter::kIsRate);
  state.counters["time/entry"] =
      benchmark::Counter(double(produced), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["losses"] = 0;
  state.counters["cpu/entry_us"] = produced ? cpu * 1e6 / double(produced) : 0;
  state.SetLabel("a copy per reader, written for this benchmark");
}

BENCHMARK(BM_RingFanout)->Arg(kFrame1080p)->Arg(512)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_CopyFanout)->Arg(kFrame1080p)->Arg(512)->UseRealTime()->MinTime(1.0);

}  // namespace

int main(int argc, char** argv) {
  dvr_register();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv))
    return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::printf(
      "\nBM_CopyFanout is a fan-out written for this benchmark (a mutex, a condition and a copy of every entry per "
      "reader), not a peer's code: beside BM_RingFanout it shows what reading the rings in place saves over "
      "copying, not how they compare with another program.\n");
  return 0;
}
