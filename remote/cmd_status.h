// Start-up and shutdown of the command executor's records: the status word's
// subscribers and the event socket.
#pragma once

struct ParamBlock;

// After the last thread is created: clears the subscriber slots and opens the
// event socket (the status word keeps what the threads set meanwhile). 0, or
// 130 when no socket could be made (events are then not sent).
int cmd_init(ParamBlock* params);
// First step of the shutdown: sets the shutting-down bit (with its events).
int cmd_shutdown();
// After the threads have ended: closes the event socket, frees the slots and
// puts the word back to 0 for a later start in the same process.
void cmd_cleanup();
// The parameter block given to cmd_init (the command handlers' settings).
ParamBlock* cmd_params();
