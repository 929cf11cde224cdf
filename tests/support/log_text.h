// The log ring as text for assertions.
#pragma once

#include <string>

// Everything unread in the log ring; reading it moves the read index to the end.
std::string log_drain_text();
// The same, leaving the read index where it was.
std::string log_peek_text();
// How many times what occurs in text (occurrences may overlap).
int text_count(const std::string& text, const std::string& what);
