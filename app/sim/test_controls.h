// The simulated board's test control words (see test_controls.cpp).
#pragma once

// Adds them to the board's control channel; call before it starts.
void register_test_controls();
