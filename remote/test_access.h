// What the tests read of the remote folder's modules, and nothing the
// program calls: the folder's own sources define these, and only they and the
// tests include this header (the build refuses any other include).
#pragma once

#include <cstdint>

// The command processor (cmd_exec.cpp): whether an opcode is in the table.
bool cmd_opcode_known(uint8_t opcode);
