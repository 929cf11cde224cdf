// The record thread's knobs beyond its start routine (recordThrFxn, in
// record_env.h).
#pragma once

// How long the snapshot instance waits for its picture before it gives up
// (deleting its empty file and stopping its stream).
constexpr int kSnapshotWaitMs = 5000;

#include <cstdint>

// Pictures the recordings lost between two of their files (the reader cut
// a file before the next one could begin at a key frame): 0 while every
// split falls on a key frame the encoder was asked for in time.
uint64_t record_split_losses();

// Pictures the recordings took that did not reach their files because a
// write to the medium failed: those cut off with the file's end (it is cut
// back to what the medium took) and those taken after the failure until the
// recording stopped.
uint64_t record_write_error_losses();
