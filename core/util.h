// Small utilities shared by every thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/dmai/dmai.h"

// Sleeps ms milliseconds.
void msleep(unsigned ms);
// The first line of a text file (at most size - 1 characters, without its
// newline). 0, or -1 with the empty text in buf.
int read_first_line(const char* path, char* buf, size_t size);
// 1 when text begins (ends) with the prefix (suffix), ignoring case; else 0.
int string_starts_with(const char* text, const char* prefix);
int string_ends_with(const char* text, const char* suffix);

// The FIFO's read descriptor, -1 for no FIFO.
int Fifo_get_fd(Fifo_Handle fifo);
// poll() of the FIFO's read descriptor for input: 1 ready, 0 time-out, -1.
int Fifo_poll(Fifo_Handle fifo, int timeout_ms);
// Takes one pointer without waiting: 0 with the pointer (nullptr when none is
// waiting), 1 when the FIFO was flushed, -3 on a read failure.
int Fifo_get_nonblocking(Fifo_Handle fifo, void** out);

Buffer_Handle buffer_alloc(int32_t size, const Buffer_Attrs* attrs);
// Prints the last error text on standard output.
void print_text();
void exitHandler();
