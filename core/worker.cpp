#include "core/worker.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "core/log.h"

namespace {

void* Worker_thread(void* arg) {
  auto* w = static_cast<Worker*>(arg);
  pthread_mutex_lock(&w->lock);
  while (!w->stop) {
    if (w->count == 0) {
      pthread_cond_wait(&w->cond, &w->lock);
      continue;
    }
    WorkerTask task = w->tasks[0];
    w->count--;
    std::memmove(&w->tasks[0], &w->tasks[1], size_t(w->count) * sizeof(WorkerTask));
    pthread_mutex_unlock(&w->lock);
    task.func(task.arg);
    pthread_mutex_lock(&w->lock);
  }
  pthread_mutex_unlock(&w->lock);
  return nullptr;
}

}  // namespace

Worker* Worker_create(int32_t capacity, const pthread_attr_t* attrs) {
  if (capacity <= 0)
    return nullptr;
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
  pthread_mutex_lock(&w->lock);
  if (w->count >= w->capacity) {
    pthread_mutex_unlock(&w->lock);
    log_printf("no free tasks\n");
    return -1;
  }
  w->tasks[w->count] = WorkerTask{arg, func};
  w->count++;
  pthread_cond_signal(&w->cond);
  pthread_mutex_unlock(&w->lock);
  return 0;
}

void Worker_delete(Worker* w) {
  if (!w)
    return;
  pthread_mutex_lock(&w->lock);
  w->stop = 1;
  pthread_cond_signal(&w->cond);
  pthread_mutex_unlock(&w->lock);
  pthread_join(w->thread, nullptr);
  pthread_cond_destroy(&w->cond);
  pthread_mutex_destroy(&w->lock);
  std::free(w);
}
