#include "ui/message_text.h"

// Placeholder until the message table exists: the built-in English texts of
// the ids the recorder and the storage layer show; "" for the others.
const char* message_text(int id) {
  switch (id) {
    case 240: return "Storage not present";
    case 241: return "Too many recordings for today";
    case 242: return "File open failed";
    case 243: return "Storage full or write error";
    case 387: return "Stopped";
    case 416: return "== USB Storage cannot record ==";
    default: return "";
  }
}
