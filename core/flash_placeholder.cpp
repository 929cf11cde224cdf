#include "core/flash_placeholder.h"

// Placeholder until the flash module reads the board identity.
int model_brd_placeholder() { return 7206; }

// Placeholder until the flash module reads the boot-loader version word.
uint32_t bootloader_version_placeholder() { return 0; }
