#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "core/log.h"
#include "core/worker.h"

namespace {

// A task that blocks until released, so the queue behind it stays full.
struct Gate {
  std::mutex lock;
  std::condition_variable cond;
  bool started = false;
  bool open = false;
};

void* gate_task(void* arg) {
  auto* g = static_cast<Gate*>(arg);
  std::unique_lock<std::mutex> lock(g->lock);
  g->started = true;
  g->cond.notify_all();
  g->cond.wait(lock, [&] { return g->open; });
  return nullptr;
}

struct Recorder {
  std::mutex lock;
  std::vector<int> order;
};
Recorder g_rec;
int g_values[100];

void* record_task(void* arg) {
  std::lock_guard<std::mutex> lock(g_rec.lock);
  g_rec.order.push_back(*static_cast<int*>(arg));
  return nullptr;
}

void wait_started(Gate& g) {
  std::unique_lock<std::mutex> lock(g.lock);
  g.cond.wait(lock, [&] { return g.started; });
}

void open_gate(Gate& g) {
  std::lock_guard<std::mutex> lock(g.lock);
  g.open = true;
  g.cond.notify_all();
}

// With one task running and 48 waiting, the next post is refused; once one
// more task has started, a post succeeds again. Tasks run in posting order.
TEST(Worker, FullQueueRefusesThenAcceptsInOrder) {
  {
    std::lock_guard<std::mutex> lock(g_rec.lock);
    g_rec.order.clear();
  }
  for (int i = 0; i < 100; i++)
    g_values[i] = i;
  log_init();
  Worker* w = Worker_create(48, nullptr);
  ASSERT_NE(w, nullptr);
  Gate first, second;
  ASSERT_EQ(Worker_add_task(w, gate_task, &first), 0);
  wait_started(first);
  ASSERT_EQ(Worker_add_task(w, gate_task, &second), 0);
  for (int i = 0; i < 47; i++)
    ASSERT_EQ(Worker_add_task(w, record_task, &g_values[i]), 0) << i;
  testing::internal::CaptureStderr();
  EXPECT_EQ(Worker_add_task(w, record_task, &g_values[99]), -1);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("no free tasks"), std::string::npos);
  open_gate(first);
  wait_started(second);  // a slot is free now
  EXPECT_EQ(Worker_add_task(w, record_task, &g_values[47]), 0);
  open_gate(second);
  // Wait for everything to run, then stop.
  for (;;) {
    std::lock_guard<std::mutex> lock(g_rec.lock);
    if (g_rec.order.size() == 48)
      break;
  }
  Worker_delete(w);
  std::vector<int> want;
  for (int i = 0; i < 48; i++)
    want.push_back(i);
  EXPECT_EQ(g_rec.order, want);
}

TEST(Worker, QueuedTasksNeverRunAfterDelete) {
  {
    std::lock_guard<std::mutex> lock(g_rec.lock);
    g_rec.order.clear();
  }
  Worker* w = Worker_create(8, nullptr);
  ASSERT_NE(w, nullptr);
  Gate gate;
  ASSERT_EQ(Worker_add_task(w, gate_task, &gate), 0);
  wait_started(gate);
  for (int i = 0; i < 5; i++)
    ASSERT_EQ(Worker_add_task(w, record_task, &g_values[i]), 0);
  std::thread deleter([&] { Worker_delete(w); });
  // The worker cannot be freed before the gate task ends, so its stop flag can be watched.
  for (bool stopped = false; !stopped;) {
    pthread_mutex_lock(&w->lock);
    stopped = w->stop != 0;
    pthread_mutex_unlock(&w->lock);
  }
  open_gate(gate);
  deleter.join();
  std::lock_guard<std::mutex> lock(g_rec.lock);
  EXPECT_TRUE(g_rec.order.empty());
}

}  // namespace
