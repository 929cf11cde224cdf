#include "remote/cmd_status.h"

// Placeholder until the status events exist.
void cmd_init(ParamBlock*) {}

// Placeholder until the status events exist.
void cmd_shutdown() {}
