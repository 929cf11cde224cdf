// Values that the flash module (board identity, boot-loader word) will
// provide. Until it exists these placeholders stand in for them.
#pragma once

#include <cstdint>

// Placeholder until the flash module reads the board identity: the working board model number.
int model_brd_placeholder();
// Placeholder until the flash module reads the boot-loader version word from flash.
uint32_t bootloader_version_placeholder();
