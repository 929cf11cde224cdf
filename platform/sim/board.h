// The simulated board as a whole.
#pragma once

// Registers every simulated device of the board with the device seam. Safe to
// call again (after a change of board root, devices take the new board's settings).
void sim_board_install();
// Stops the board's own threads that write into the board root (the video
// output's scan-out and screenshots) before the process ends.
void sim_board_stop();
