// Holding codec calls back, so that a test can make a codec late on purpose
// instead of loading the host. A held call kind waits at its gate until the
// test lets calls through, one pass per call; a delayed call kind takes that
// many milliseconds longer. Only calls from threads whose name begins with
// the given prefix (all when none) are held or delayed.
// DVR_CODEC_DELAY="key[@thread]:ms[:skip[:times]],..." delays the calls of a
// whole program (keys as for DVR_CODEC_FAULT): every call, or with skip the
// `times` calls (1 by default) after the first `skip`.
#pragma once

#include <cstdint>

#include "platform/codec/codec_fault.h"

// Every call from now on waits at the gate for a pass.
void codec_gate_hold(CodecCall call, const char* thread = nullptr);
// Lets `calls` calls go on: those waiting first, then the next ones to come.
void codec_gate_pass(CodecCall call, int calls);
// Waits up to ms until `passed` calls went through the gate since the hold
// and the next one waits at it: false after the time.
bool codec_gate_wait_at(CodecCall call, uint64_t passed, int ms);
// Calls that went through the gate since it was held.
uint64_t codec_gate_passed(CodecCall call);
// Ends the hold: the waiting calls go on, later ones do not stop.
void codec_gate_release(CodecCall call);
// Each call takes ms longer (0 ends the delay); with times >= 0, only the
// `times` calls after the next `skip`.
void codec_gate_delay(CodecCall call, int ms, const char* thread = nullptr, int skip = 0, int times = -1);
// Reads DVR_CODEC_DELAY's text: 0, or -1 (nothing changed) when an item is not understood.
int codec_gate_delay_text(const char* text);

// Inside the engine, at the start of a call: waits at the gate while the
// call is held, and for its delay.
void codec_gate_enter(CodecCall call);
