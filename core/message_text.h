// The message table: 431 texts of the user interface by message id. The live
// table starts as the built-in English texts; a language file replaces them
// entry by entry (the live table owns the loaded texts).
#pragma once

constexpr int kMessageCount = 431;

// The built-in texts, never freed.
extern const char* const kBuiltinMessages[kMessageCount];

// The live text of a message id; "" for an id out of range.
const char* message_text(int id);
// Points every live entry at its built-in text again (releasing loaded texts).
void message_table_reset();
// Replaces one live entry with a copy of text (a language file's line). 0, or -1 for an id out of range.
int message_table_set(int id, const char* text);
// Points one live entry at its built-in text again.
void message_table_set_builtin(int id);
