// What the tests read of the record folder's modules, and nothing the
// program calls: the folder's own sources define these, and only they and the
// tests include this header (the build refuses any other include).
#pragma once

#include <cstdint>

// The storage loop (storage_loop.cpp): calls of storage_tick so far.
int storage_tick_count();

// File names (record_name.cpp): the last number used, and whether a caller
// waits in getRecordFilename now.
int record_last_number();
bool record_name_waiting();

// The record thread (record_thread.cpp): dequeues of its write loops so far,
// both instances.
uint64_t record_dequeue_count();
