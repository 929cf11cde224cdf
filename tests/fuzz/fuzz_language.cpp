// Fuzzes the language-file loader: the input is a language file. Whatever it
// holds, every text in the table must fit its id's format and the line buffer.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/message_text.h"
#include "ui/language.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FILE* f = fmemopen(const_cast<uint8_t*>(data), size, "rb");
  if (!f)
    return 0;
  language_load_stream(f);
  std::fclose(f);
  for (int id = 0; id < kMessageCount; ++id) {
    const char* text = message_text(id);
    if (!language_text_fits(id, text) || std::strlen(text) > 79)
      std::abort();
  }
  // A format text fills with its built-in text's values: one such call per kind.
  char out[128];
  std::snprintf(out, sizeof out, message_text(184), "External");
  std::snprintf(out, sizeof out, message_text(343), 12);
  std::snprintf(out, sizeof out, message_text(63), 1.5);
  std::snprintf(out, sizeof out, message_text(71), "a", "b", 2.5);
  return 0;
}
