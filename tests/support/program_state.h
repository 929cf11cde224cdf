// The program's process-wide state made fresh over a new test board, as the
// board-level fixtures start: the arena, the display standards' size rule,
// the register file mapped, the quit code cleared and the log opened.
#pragma once

// A failure is reported to GoogleTest: call it under ASSERT_NO_FATAL_FAILURE.
void program_state_fresh();
