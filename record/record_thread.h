// The record thread's knobs beyond its start routine (recordThrFxn, in
// record_env.h).
#pragma once

// How long the snapshot instance waits for its picture before it gives up
// (deleting its empty file and stopping its stream).
constexpr int kSnapshotWaitMs = 5000;
