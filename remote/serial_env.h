// The serial thread's environment.
#pragma once

#include "core/stream.h"
#include "platform/dmai/dmai.h"

struct ParamBlock;

struct SerialEnv {
  const char* name = nullptr;  // "serial"
  Rendezvous_Handle hRendezvousInit = nullptr;
  Rendezvous_Handle hRendezvousCleanup = nullptr;
  ParamBlock* params = nullptr;
  // The serial port's start and stop state (stream id 15).
  StreamControl control{};
};

// The serial port thread. Its argument is the SerialEnv.
void* serialThrFxn(void* arg);
