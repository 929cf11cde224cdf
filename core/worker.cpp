/*
 * Runs queued tasks on one thread. Worker_create allocates the Worker and its task array in one
 * calloc block and starts Worker_thread. Worker_add_task appends under the mutex and signals the
 * condition, and the thread takes tasks from the front, running each with the mutex released.
 * Worker_delete_discarding sets stop, joins the thread, then hands the leftover tasks to discard
 * before freeing the block.
 */
#include "core/worker.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "core/log.h"

namespace {

// Holds the worker's mutex for its scope; unlock()/lock() let go of it for a while.
class WorkerLock {
 public:
  explicit WorkerLock(Worker* w) : w_(w) { lock(); }
  ~WorkerLock() {
    // held_ records whether the mutex is locked, so the destructor never unlocks a mutex that
    // unlock() already released.
    if (held_)
      pthread_mutex_unlock(&w_->lock);
  }
  WorkerLock(const WorkerLock&) = delete;
  WorkerLock& operator=(const WorkerLock&) = delete;
  void lock() {
    pthread_mutex_lock(&w_->lock);
    held_ = true;
  }
  void unlock() {
    held_ = false;
    pthread_mutex_unlock(&w_->lock);
  }
  void wait() { pthread_cond_wait(&w_->cond, &w_->lock); }

 private:
  Worker* w_;
  bool held_ = false;
};

void* Worker_thread(void* arg) {
  pthread_setname_np(pthread_self(), "worker");
  auto* w = static_cast<Worker*>(arg);
  WorkerLock lock(w);
  // stop is checked with the lock held before each task, so a running task finishes and tasks
  // still queued are left.
  while (!w->stop) {
    if (w->count == 0) {
      // The loop rechecks stop and count after each wake-up, which covers both spurious wake-ups
      // and the stop signal.
      lock.wait();
      continue;
    }
    WorkerTask task = w->tasks[0];
    w->count--;
    // Shifts the remaining tasks down one slot so the oldest is always at index 0; the cost grows
    // with count.
    std::memmove(&w->tasks[0], &w->tasks[1], size_t(w->count) * sizeof(WorkerTask));
    // Tasks run without the lock, so posting never waits for one.
    lock.unlock();
    task.func(task.arg);
    lock.lock();
  }
  return nullptr;
}

}  // namespace

Worker* Worker_create(int32_t capacity, const pthread_attr_t* attrs) {
  if (capacity <= 0)
    return nullptr;
  // The flexible tasks array follows the header in the same block, adding capacity times
  // sizeof(WorkerTask) bytes.
  void* mem = std::calloc(1, sizeof(Worker) + size_t(capacity) * sizeof(WorkerTask));
  if (!mem)
    return nullptr;
  auto* w = static_cast<Worker*>(mem);
  pthread_mutex_init(&w->lock, nullptr);
  pthread_cond_init(&w->cond, nullptr);
  w->capacity = capacity;
  w->stop = 0;
  w->count = 0;
  if (pthread_create(&w->thread, attrs, Worker_thread, w) != 0) {
    log_printf("failed to create thread\n");
    pthread_cond_destroy(&w->cond);
    pthread_mutex_destroy(&w->lock);
    std::free(w);
    return nullptr;
  }
  return w;
}

int Worker_add_task(Worker* w, WorkerFunc func, void* arg) {
  if (!w) {
    log_printf("%s: worker is NULL\n", "Worker_add_task");
    std::abort();
  }
  {
    WorkerLock lock(w);
    // With the queue full the task is not queued, and -1 is returned after the lock is released.
    if (w->count < w->capacity) {
      w->tasks[w->count] = WorkerTask{arg, func};
      w->count++;
      pthread_cond_signal(&w->cond);
      return 0;
    }
  }
  log_printf("no free tasks\n");
  return -1;
}

void Worker_delete(Worker* w) { Worker_delete_discarding(w, nullptr); }

void Worker_delete_discarding(Worker* w, void (*discard)(void* arg)) {
  if (!w)
    return;
  {
    WorkerLock lock(w);
    w->stop = 1;
    pthread_cond_signal(&w->cond);
  }
  pthread_join(w->thread, nullptr);
  // Runs after the join, so count no longer changes and needs no lock.
  for (int32_t i = 0; discard && i < w->count; ++i)
    discard(w->tasks[i].arg);
  pthread_cond_destroy(&w->cond);
  pthread_mutex_destroy(&w->lock);
  std::free(w);
}
