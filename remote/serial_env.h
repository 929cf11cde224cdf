// The serial thread's environment.
#pragma once

#include "platform/dmai/dmai.h"

struct ParamBlock;

struct SerialEnv {
  const char* name = nullptr;  // "serial"
  Rendezvous_Handle hRendezvousInit = nullptr;
  Rendezvous_Handle hRendezvousCleanup = nullptr;
  ParamBlock* params = nullptr;
};

// The serial port thread. Its argument is the SerialEnv.
void* serialThrFxn(void* arg);
