// The DVR status events sent over the serial port.
#pragma once

struct ParamBlock;

// Start-up (after the last thread) and shutdown (first step) of the status events.
void cmd_init(ParamBlock* params);
void cmd_shutdown();
