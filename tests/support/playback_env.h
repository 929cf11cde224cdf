// The audio output's environment as start-up makes it, for tests that run the
// audio output thread without the whole program.
#pragma once

#include "capture/sound_env.h"
#include "platform/dmai/dmai.h"

inline void test_playback_env_init(PlaybackEnv& pb, ParamBlock* params, Rendezvous_Handle init,
                                   Rendezvous_Handle cleanup) {
  pb.name = "playback";
  pb.params = params;
  pb.hRendezvousInit = init;
  pb.hRendezvousCleanup = cleanup;
  pb.engineName = "encode";
  pb.sampleRate = 48000;
  pb.hFifo1 = Fifo_create(&Fifo_Attrs_DEFAULT);
  pb.hFifo2 = Fifo_create(&Fifo_Attrs_DEFAULT);
  pb.hPause = Pause_create(&Pause_Attrs_DEFAULT);
  pb.passthru.store(0x7F7F);
}
