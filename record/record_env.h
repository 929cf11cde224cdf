// The record and snapshot threads' environment: the same thread function
// serves the record stream (13) and the snapshot stream (14).
#pragma once

#include <cstdint>

#include "core/stream.h"
#include "platform/dmai/dmai.h"

struct ParamBlock;

struct RecordEnv {
  const char* name = nullptr;  // "record" or "snapshot"
  ParamBlock* params = nullptr;
  Rendezvous_Handle hRendezvousInit = nullptr;
  Rendezvous_Handle hRendezvousCleanup = nullptr;
  int32_t streamId = 0;
  // The instance's own start and stop control, registered under streamId.
  StreamControl control{};
};

// The record thread. Its argument is the RecordEnv.
void* recordThrFxn(void* arg);
