// Language files: "/usr/html/lang/NAME.txt" replaces the message table's
// texts line by line, "Set Language" picks one, "Create English.txt" writes
// the built-in texts as a file a translator starts from.
//
// A file holds one text per line in message-id order; blank lines and lines
// starting with '#' take no id. Leading blanks are dropped, a line's own
// trailing blanks are kept ("REW ", "FF  "); the two characters "\n" stand for
// a line break. A text longer than the line buffer is cut at a UTF-8
// character boundary. A format text (one the program fills with values) is
// taken only with the built-in text's conversions in the same order, else its
// id keeps English.
#pragma once

#include <cstdio>

// Loads "/usr/html/lang/NAME.txt": nothing for an empty name, -1 (table
// unchanged) when the file cannot be opened; else 0, every id the file does
// not supply being English again.
int load_language_file(const char* name);
// The same from an open stream (the fuzz target's way in).
int language_load_stream(FILE* f);
// Whether text may stand for message id's text: the same printf conversions
// in the same order as the built-in text of a format id, none of %n, '*' or
// '$'; any text for the other ids.
bool language_text_fits(int id, const char* text);
// Whether the built-in text of id is a format (the ids checked above).
bool language_is_format_id(int id);

// The "Set Language" menu: the ".txt" files of "/usr/html/lang/".
void set_language_menu();
// "Create English.txt" on the first mounted storage (external, internal, SD
// card); shows "English.txt saved" or "Failed to save". 0 or -1.
int create_english_txt();
