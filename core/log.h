// The log: every module logs through log_printf. Each line goes to standard
// error and into a 512 KiB text ring in `board` that keeps the most recent
// whole lines. The ring can be read piecewise (log_read), bookmarked
// (log_mark) or saved to a file. Which function name a line begins with:
// ARCHITECTURE.md, "Log lines".
#pragma once

#include <cstddef>
#include <cstdint>

// Empties the ring and the status texts (start-up; tests).
void log_init();

// "[sssss.uuuuuu] " + message, cut to 254 characters, to standard error and the ring.
void log_printf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// The same without prefix. Never blocks on the log lock (fault reports): when
// the lock is busy the line goes to standard error only.
void log_plain(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Sets the status line, logs the text, prints it on standard output and lights the error LED.
void log_error(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void set_status_line(int level, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void set_last_error(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

void last_error_get(char* out, size_t size);
// The same without waiting for the log lock (fault reports): -1 with the empty
// text when the lock is busy.
int last_error_try_get(char* out, size_t size);

// Appends raw bytes to the ring.
void log_it(const char* text, size_t len);
// Consumes up to len characters from the read index; the rest of buf is zero-filled.
// Returns the number of characters copied.
size_t log_read(char* buf, size_t len);
// The command protocol's log reader: the same, from a cursor of its own that
// the ring moves on as it moves the read index; the read index (and so what
// log_save_to_file writes) stays where it is.
size_t log_read_remote(char* buf, size_t len);
// 0 saves the read index; any other value puts the saved one back.
void log_mark(int restore);
// Writes the unread text to a file without consuming it. 0, or -1.
int log_save_to_file(const char* path);
void print_backtrace();
