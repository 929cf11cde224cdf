// The player of every container: one loop over a container's file reader
// (MuxReaderOps, core/container_ops.h). It asks the reader for the next
// packet, hands pictures to the display's decoders and sound to the audio
// output through their descriptors, and moves the reader as the playback
// control asks: pause, loading, fast forward and rewind through key frames,
// relative jumps. playback_container runs it on output_hd; tests and the
// fuzz target run it pass by pass, draining the FIFOs in between.
#pragma once

#include <cstdint>

struct OutputEnv;
struct MuxFormat;
struct MuxReaderOps;
struct ContainerPlayer;

// The player of a registered format over the playback control's open file,
// until quit or a stop request on OUTPUT_STREAM: 0, or -1 when its reader
// cannot be made (the playback then ends with pause 3).
int playback_container(OutputEnv* env, const MuxFormat* format);

// A player of a reader made by ops->open (it closes it); format_name is
// the format's name ("MP4"), which names the player in the log. Null when
// the reader is null or memory lacks (the reader is then closed).
ContainerPlayer* player_create(OutputEnv* env, const MuxReaderOps* ops, void* reader, const char* format_name);
void player_delete(ContainerPlayer* p);
// Probes the frame rate from the first ten pictures into the control's
// count25 and count30, then puts the reader back at the file's start.
void player_probe_fps(ContainerPlayer* p);
// Whether the player has nothing to do: paused with no loading, seek or
// jump to show.
bool player_waiting(const ContainerPlayer* p);
// One pass: one packet read and delivered or dropped, a picture still
// waiting for a descriptor, or one move of the reader.
void player_pass(ContainerPlayer* p);
