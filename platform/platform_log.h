// The platform's log: its modules print through the logger the program
// installs at start-up (platform_set_logger), never through a header of the
// program. Lines before a logger is installed go to standard error.
#pragma once

// Receives one formatted line (at most 254 characters, with its newline when
// the caller gave one).
using PlatformLogger = void (*)(const char* line);
void platform_set_logger(PlatformLogger logger);

void pf_log(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
