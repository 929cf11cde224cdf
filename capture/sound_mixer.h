// The codec's mixer on card "hw:0": output routing and volume, the input
// pins (microphone or line, wired by board model), capture volume, capture
// mute and automatic gain control. The capture thread calls it after opening
// its device and whenever the levels change, the audio output thread after
// opening its device and whenever the output volume changes; the calls are
// serialised, and the mixer is opened and walked once, at the first call.
#pragma once

#include "platform/dmai/sound.h"

// attrs: left and right gain, mode (output, input or both), input (0 mic,
// 1 line, 2 digital). agc and mute: bit 0 left, bit 1 right. 0, or -1 when
// the mixer cannot be opened (the audio runs with the codec's settings).
int setMixerVolume(const Sound_Attrs* attrs, int agc, int mute);
// Closes the mixer and forgets its elements (the next call opens it again).
void sound_mixer_close();
