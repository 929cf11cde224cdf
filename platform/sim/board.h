// The simulated board as a whole.
#pragma once

// Registers every simulated device of the board with the device seam. Safe to
// call again (after a change of board root, devices take the new board's settings).
void sim_board_install();
