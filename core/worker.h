// A worker thread with a bounded first-in first-out queue of tasks. Any
// thread posts (function, argument) pairs; the worker runs them one after the
// other outside its lock.
#pragma once

#include <pthread.h>

#include <cstdint>

using WorkerFunc = void* (*)(void* arg);

struct WorkerTask {
  void* arg;
  WorkerFunc func;
};

struct Worker {
  pthread_mutex_t lock;
  pthread_cond_t cond;
  pthread_t thread;
  int32_t stop;
  int32_t capacity;
  int32_t count;
  WorkerTask tasks[];  // capacity entries
};

// Starts a worker with capacity task slots (attrs may be null). Nullptr when
// the thread cannot be created ("failed to create thread").
Worker* Worker_create(int32_t capacity, const pthread_attr_t* attrs);
// 0, or -1 when every slot is taken ("no free tasks"). A null worker aborts.
int Worker_add_task(Worker* w, WorkerFunc func, void* arg);
// Stops the thread (tasks still queued never run) and frees the worker.
void Worker_delete(Worker* w);
// The same, handing the argument of every task that never ran to discard
// (which frees what the task owned).
void Worker_delete_discarding(Worker* w, void (*discard)(void* arg));
