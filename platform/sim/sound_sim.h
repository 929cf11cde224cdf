// The board's control words for its sound devices:
//   sound xrun        every running sound device of the program reports an
//                     xrun (an overrun of a reader, an underrun of a writer)
//   sound stall MS    every running sound device stops for MS milliseconds
//                     (1 to 60000); the sound of that time is lost
//   sound lag MS      the next transfer of every running capture device
//                     returns MS milliseconds late (1 to 60000), as to a
//                     reader its host starved; the device runs on meanwhile
// They reach the PCM plugin loaded in the program; with no sound device
// open, the control fails.
#pragma once

#include <string>
#include <vector>

int sim_sound_control(const std::vector<std::string>& words, std::string& reply);
