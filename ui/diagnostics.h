// The Diagnostics Menu (Ctrl+Shift+D; diagnostics_menu in ui_actions.h) and
// the service tools it opens: the storage write throughput test, the live log
// viewer, the monitor's EDID mode list and the reinstall of the program from
// internal storage. Service texts are literal, never language texts.
#pragma once

#include <cstdint>

// The storage write throughput test: 0 internal, 1 external, 2 both. Every
// tested source must be mounted, otherwise nothing happens. Writes 1 MiB
// blocks to an unlinked "tptest.tmp" on each until a key, quit or a short
// write, showing the rate; then waits for a key.
void throughput_test(int source);
// The live application log on the whole OSD in the smallest font until a
// Back key; leaves the font and the log's read position as they were.
void diag_log_viewer();
// "Monitor EDID modes": one row per mode of a valid sink mode list.
void diag_edid_modes_menu();
// Installs "/media/int/d7206" as the program and leaves the process (quit
// code 1), only in developer mode; a refusal or failure is shown and the
// program runs on.
void diag_reload_program();

// The register rows' state: the addresses entered and the values last shown.
struct DiagRegisters {
  uint32_t mem_address = 0;
  uint32_t mem_value = 0;
  uint32_t viddec_address = 0;
  int viddec_value = 0;
};
DiagRegisters& diag_registers();
