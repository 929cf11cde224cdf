// The log: every module logs through log_printf. Each line goes to standard
// error and into a 512 KiB text ring in `board` that keeps the most recent
// whole lines.
#pragma once

#include <cstddef>

void log_printf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void log_plain(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void log_error(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void set_status_line(int level, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void set_last_error(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void log_it(const char* text, size_t len);
size_t log_read(char* buf, size_t len);
void log_mark(int restore);
int log_save_to_file(const char* path);
void print_backtrace();
