// The main storage loop: the main thread runs it from the end of start-up
// until the quit code is set.
#pragma once

#include "platform/dmai/dmai.h"

struct ParamBlock;

// Meets the start rendezvous as its last party, then runs the storage work
// until the quit code is set. 0.
int filesys_mmc_dvr(Rendezvous_Handle init, ParamBlock* params);
// The storage loop's once-a-second work.
void storage_tick();
// Calls of storage_tick so far (tests).
int storage_tick_count();
