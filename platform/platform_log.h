// How the platform layer reports: a line goes to the sink the program
// installed (its log), or to standard error before one is installed.
#pragma once

// Receives one line, already formatted (with its newline).
using PlatformLogSink = void (*)(const char* line);
// Installs the sink (nullptr: standard error again).
void platform_log_set_sink(PlatformLogSink sink);
void platform_logf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
