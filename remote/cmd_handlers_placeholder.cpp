// Placeholder until the remote-handlers issue writes the recorder, playback,
// display, file, storage, settings, overlay and diagnostic handlers: their
// opcodes are parsed, guarded and range-checked by the processor and then
// answer "command not supported".
#include "remote/cmd_handlers.h"

uint8_t cmd_handler_pending(CmdCall&) { return CMD_NOT_SUPPORTED; }

