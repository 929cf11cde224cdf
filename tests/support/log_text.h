// The log ring as text for assertions.
#pragma once

#include <cstddef>
#include <string>

// Everything unread in the log ring; reading it moves the read index to the end.
std::string log_drain_text();
// The same, leaving the read index where it was.
std::string log_peek_text();

// The log from its creation on: what was logged before is drained first.
// The one way a test reads the program's log ring (a fixture shared by
// threads guards it with a lock of its own).
class LogCapture {
 public:
  LogCapture();
  // Everything logged since creation.
  const std::string& text();
  bool has(const std::string& s);
  size_t count(const std::string& s);
  // Waits until the text holds s after position from (the limit only ends a
  // test that would hang; it asserts nothing about speed).
  bool wait_for(const std::string& s, int ms = 120000, size_t from = 0);
  // The same, until s occurs n times.
  bool wait_count(const std::string& s, size_t n, int ms = 120000);

 private:
  std::string text_;
};

// How many times what occurs in text (occurrences may overlap).
int text_count(const std::string& text, const std::string& what);
