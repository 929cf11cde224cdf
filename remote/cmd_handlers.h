// The handlers of the command table, beside the processor's own (version,
// identity, status, subscription, clock). Each returns the reply status.
#pragma once

#include "remote/cmd_exec.h"

// Opcodes whose handlers are not written yet: status 1.
uint8_t cmd_handler_pending(CmdCall& call);

// Closes any menu that is open (the update drive flashes a dropped firmware image).
void dvr_close_menu();
