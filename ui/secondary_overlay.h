// The secondary overlays: four multi-line texts (1 "Title", 2 "Coded",
// 3 "Extra", 4 "Addtl") kept in UiLayout's records, loaded from and saved to
// small text files on storage and burned in through the text slots of burn-in
// channel 0. Overlay 2 holds lines of a code, a blank and a message, of which
// one message is shown. The T, C, E and A keys toggle them; the Overlays menu
// sets them up.
//
// Threads: everything runs on the overlay thread except reload_overlay_files,
// which the storage tick calls after it mounted a drive. One lock guards the
// texts and sources; the numbers are atomic.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

constexpr int kSecondaryOverlays = 4;
// Lines an overlay shows, characters a line keeps, lines the code menu lists.
constexpr int kOverlayShownLines = 14;
constexpr int kOverlayLineChars = 32;
constexpr int kCodedMenuLines = 126;
// The largest overlay file read (a larger one is refused).
constexpr size_t kOverlayFileMax = 64 * 1024;
// The line heights of burn-in fonts 1-4.
int overlay_font_height(int font);

// The file name of overlay n (1-4): "parameters.txt", "coded.txt", "extra.txt", "addtl.txt".
const char* overlay_file_name(int n);

// An overlay file as parsed: the "#ovl" header's values (when present,
// checked against the capture size) and the packed text lines.
struct OverlayFile {
  bool header = false;
  int font = 0;
  int background = 0;
  int x = 0;
  int y = 0;
  std::vector<char> text;  // NUL-terminated lines one after the other
};
// Parses the bytes of an overlay file. Lines are read as a 60-byte line
// buffer reads them (a longer line continues as the next one), their
// trailing CR and LF removed, cut to 32 characters. A "#ovl F B X Y" first
// line sets the header: a font outside 1-3 becomes 1, a background above 6,
// below 0 or 2 or 3 becomes 0, x outside 0..width and y outside 0..height
// become 0; a missing number keeps the value given in out.
void overlay_parse_file(std::span<const uint8_t> data, int width, int height, OverlayFile& out);
// The bytes Save writes: "#ovl F B X Y\r\n", then each line and "\r\n".
std::string overlay_build_file(int font, int background, int x, int y, const std::vector<char>& text);

// Overlay thread.
// Shows overlay n (0 none): its text (1, 3, 4) or the selected code message (2).
void select_secondary_overlay(int n);
// Lets the user pick a code message of overlay 2: true when one was selected.
bool coded_overlay_entry();
// Reads overlay n's file from the first of external, internal and SD storage
// that holds it; 0, or -1 (the overlay keeps its text).
int read_overlay_file(int n);
// Reads overlay n's file from one source; 0 or -1.
int read_overlay_file_from(int n, int source);
// Saves overlay n's file (external, internal, then SD storage); the source
// written, or -1.
int save_overlay(int n);
// The parameters of overlay n ("DVR_SecondaryOverlay[n-1]") into its record and back.
void secondary_overlay_get(int n);
void secondary_overlay_store(int n);
// Empties every overlay's text and deletes its file from internal storage; hides the overlay.
void erase_all_secondary_text();

// A copy of overlay n's text, and replacing it (any thread).
std::vector<char> secondary_overlay_text(int n);
void secondary_overlay_set_text(int n, std::vector<char> text);
// The storage source overlay n was read from, -1 none.
int secondary_overlay_source(int n);
void secondary_overlay_set_source(int n, int source);
// The selected code message ("" none).
std::string secondary_overlay_code_message();

// Tests: empty texts, sources -1, nothing selected, counters 0.
void secondary_overlays_reset();
