// The secondary overlays: their texts, their files' format, showing them
// through burn-in channel 0's text slots, the T/C/E/A toggles and the pick of
// a code message.
#include "ui/secondary_overlay.h"

#include <strings.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string_view>

#include "capture/burnin.h"
#include "core/log.h"
#include "core/message_ids.h"
#include "core/param_store.h"
#include "ui/input_devices.h"
#include "ui/menu.h"
#include "ui/osd_planes.h"
#include "ui/test_access.h"
#include "ui/text_entry.h"
#include "ui/ui_actions.h"
#include "ui/ui_core.h"
#include "ui/ui_state.h"

namespace {

// The module's lock: the records' texts and sources, the selected code
// message and the counters.
std::mutex g_lock;
std::string g_code_message;
UiActionCounts g_counts;

constexpr int kLineBuffer = 60;  // a file line is read in pieces of at most 59 bytes
constexpr int kCodeMax = 10;
constexpr int kOverlayOffTexts[kSecondaryOverlays] = {kMsgTitleOverlayOff, kMsgCodedOverlayOff, kMsgExtraOverlayOff,
                                                     kMsgAddtlOverlayOff};

// The parameter rows' limits: what the menus store must pass them.
constexpr int kRowMaxX = 1920;
constexpr int kRowMaxY = 1080;

SecondaryOverlay& record(int n) { return ui_layout().overlays[n - 1]; }
bool valid(int n) { return n >= 1 && n <= kSecondaryOverlays; }

// The lines of packed text (a tail without its terminator counts as a line).
std::vector<std::string> packed_lines(const std::vector<char>& text) {
  std::vector<std::string> lines;
  size_t at = 0;
  while (at < text.size()) {
    const auto nul = std::find(text.begin() + std::ptrdiff_t(at), text.end(), '\0');
    const size_t end = size_t(nul - text.begin());
    lines.emplace_back(text.data() + at, end - at);
    at = end + 1;
  }
  return lines;
}

// ---- the file format -------------------------------------------------------------

// One blank-separated decimal number of the header; false when none.
bool next_number(std::string_view& s, int& out) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
    s.remove_prefix(1);
  if (!s.empty() && s.front() == '+')
    s.remove_prefix(1);
  int v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc())
    return false;
  s.remove_prefix(size_t(end - s.data()));
  out = v;
  return true;
}

void parse_header(std::string_view s, int width, int height, OverlayFile& out) {
  out.header = true;
  int* fields[4] = {&out.font, &out.background, &out.x, &out.y};
  for (int* f : fields)
    if (!next_number(s, *f))
      break;
  if (out.font < 1 || out.font > 3)
    out.font = 1;
  if (out.background < 0 || out.background > 6 || out.background == 2 || out.background == 3)
    out.background = 0;
  // The position is held to the input's picture; before the capture knows
  // its input (0 x 0) there is nothing to hold it to, and a file read then
  // keeps its place.
  if (out.x < 0 || (width > 0 && out.x > width))
    out.x = 0;
  if (out.y < 0 || (height > 0 && out.y > height))
    out.y = 0;
}

// ---- showing ------------------------------------------------------------------------

void free_text_slots(int from) {
  for (int j = from; j < kOverlayShownLines; j++)
    osdFreeSlot(j);
}

// Overlay 1, 3 or 4: its lines (at most 14, trailing empty ones dropped), padded to the longest.
void render_lines(int n) {
  std::vector<std::string> lines = packed_lines(secondary_overlay_text(n));
  if (lines.size() > size_t(kOverlayShownLines))
    lines.resize(kOverlayShownLines);
  while (!lines.empty() && lines.back().empty())
    lines.pop_back();
  size_t width = 0;
  for (const std::string& l : lines)
    width = std::max(width, l.size());
  const SecondaryOverlay& o = record(n);
  const int font = o.font, background = o.background, x = o.x, y = o.y;
  const int pitch = overlay_font_height(font);
  for (size_t j = 0; j < lines.size(); j++) {
    std::string padded = lines[j];
    padded.resize(width, ' ');
    osdSetText(int(j), x, y + int(j) * pitch, padded.c_str(), font, background);
  }
  free_text_slots(int(lines.size()));
}

// Overlay 2: the selected code message in slot 0; false when none is selected.
bool render_code_message() {
  const std::string message = secondary_overlay_code_message();
  if (message.empty())
    return false;
  const SecondaryOverlay& o = record(2);
  osdSetText(0, o.x, o.y, message.c_str(), o.font, o.background);
  free_text_slots(1);
  return true;
}

// ---- the code message ---------------------------------------------------------------

void select_code_message(std::string_view rest) {
  while (!rest.empty() && rest.front() == ' ')
    rest.remove_prefix(1);
  std::lock_guard<std::mutex> g(g_lock);
  g_code_message.assign(rest);
}

// The first line starting with the code and a blank, ignoring case: true when one matched.
bool match_code(const std::vector<std::string>& lines, const char* code) {
  const std::string key = std::string(code) + " ";
  for (const std::string& line : lines) {
    if (line.size() >= key.size() && strncasecmp(line.c_str(), key.c_str(), key.size()) == 0) {
      select_code_message(std::string_view(line).substr(key.size()));
      return true;
    }
  }
  return false;
}

// The "== Select Code Message ==" menu of the lines.
void pick_code_line(const std::vector<std::string>& lines) {
  std::vector<const char*> items{message_text(kMsgSelectCode)};
  for (size_t i = 0; i < lines.size() && i < size_t(kCodedMenuLines); i++)
    items.push_back(lines[i].c_str());
  const int r = show_menu(items.data(), int(items.size()), 1);
  if (r <= 0)
    return;
  const std::string_view line = items[size_t(r)];
  const size_t blank = line.find(' ');
  if (blank != std::string_view::npos)
    select_code_message(line.substr(blank + 1));
}

bool has_text_input() { return input_keyboard_present() || input_pointer_present(); }

// Edits the text of overlay 1, 3 or 4 in the 14-line editor.
void edit_text(int n) {
  std::vector<char> text = secondary_overlay_text(n);
  overlay_text_editor(text, message_text(n == 1 ? kMsgEnterTitle : kMsgEnterFree));
  secondary_overlay_set_text(n, std::move(text));
}

}  // namespace

// ---- texts and numbers ----------------------------------------------------------------

int overlay_font_height(int font) {
  static constexpr int kHeights[4] = {13, 16, 32, 64};
  return kHeights[std::clamp(font, 1, 4) - 1];
}

const char* overlay_file_name(int n) {
  static const char* const kNames[kSecondaryOverlays] = {"parameters.txt", "coded.txt", "extra.txt", "addtl.txt"};
  return valid(n) ? kNames[n - 1] : "";
}

std::vector<char> secondary_overlay_text(int n) {
  if (!valid(n))
    return {};
  std::lock_guard<std::mutex> g(g_lock);
  return record(n).text;
}

void secondary_overlay_set_text(int n, std::vector<char> text) {
  if (!valid(n))
    return;
  std::lock_guard<std::mutex> g(g_lock);
  record(n).text = std::move(text);
}

int secondary_overlay_source(int n) {
  if (!valid(n))
    return -1;
  std::lock_guard<std::mutex> g(g_lock);
  return record(n).source;
}

void secondary_overlay_set_source(int n, int source) {
  if (!valid(n))
    return;
  std::lock_guard<std::mutex> g(g_lock);
  record(n).source = source;
}

std::string secondary_overlay_code_message() {
  std::lock_guard<std::mutex> g(g_lock);
  return g_code_message;
}

void secondary_overlay_get(int n) {
  const ParamBlock* p = get_params();
  if (!valid(n) || !p)
    return;
  const SecondaryOverlayParams& sp = p->dvr_secondary_overlay[n - 1];
  SecondaryOverlay& o = record(n);
  o.font = sp.font;
  o.background = sp.background;
  o.x = sp.x;
  o.y = sp.y;
}

void secondary_overlay_store(int n) {
  ParamBlock* p = get_params();
  if (!valid(n) || !p)
    return;
  const SecondaryOverlay& o = record(n);
  SecondaryOverlayParams& sp = p->dvr_secondary_overlay[n - 1];
  sp.font = uint8_t(std::clamp(int(o.font), 1, 4));
  sp.background = uint8_t(std::clamp(int(o.background), 0, 6));
  sp.x = uint16_t(std::clamp(int(o.x), 0, kRowMaxX));
  sp.y = uint16_t(std::clamp(int(o.y), 0, kRowMaxY));
}

void secondary_overlays_reset() {
  std::lock_guard<std::mutex> g(g_lock);
  for (SecondaryOverlay& o : ui_layout().overlays) {
    o.text.clear();
    o.source = -1;
  }
  g_code_message.clear();
  g_counts = UiActionCounts{};
}

// ---- the file format ----------------------------------------------------------------

void overlay_parse_file(std::span<const uint8_t> data, int width, int height, OverlayFile& out) {
  out.header = false;
  out.text.clear();
  size_t pos = 0;
  bool first = true;
  while (pos < data.size()) {
    const size_t limit = std::min(data.size(), pos + size_t(kLineBuffer - 1));
    size_t end = pos;
    while (end < limit)
      if (data[end++] == '\n')
        break;
    std::string_view line(reinterpret_cast<const char*>(data.data()) + pos, end - pos);
    pos = end;
    line = line.substr(0, line.find('\0'));
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
      line.remove_suffix(1);
    if (first && line.starts_with("#ovl")) {
      first = false;
      parse_header(line.substr(4), width, height, out);
      continue;
    }
    first = false;
    line = line.substr(0, kOverlayLineChars);
    out.text.insert(out.text.end(), line.begin(), line.end());
    out.text.push_back('\0');
  }
}

std::string overlay_build_file(int font, int background, int x, int y, const std::vector<char>& text) {
  char header[64];
  std::snprintf(header, sizeof header, "#ovl %d %d %d %d\r\n", font, background, x, y);
  std::string out = header;
  for (const std::string& line : packed_lines(text))
    out += line + "\r\n";
  return out;
}

// ---- showing --------------------------------------------------------------------------

void render_secondary_overlay(int n) {
  {
    std::lock_guard<std::mutex> g(g_lock);
    g_counts.render_overlay += 1;
  }
  if (!valid(n))
    return;
  if (n == 2)
    render_code_message();
  else
    render_lines(n);
  osdCopyChannel(0, 3);
}

void select_secondary_overlay(int n) {
  if (n == 0)
    free_text_slots(0);
  else if (n == 2)
    render_code_message();
  else if (valid(n))
    render_lines(n);
  else
    return;
  osdCopyChannel(0, 3);
  ui_layout().current_overlay = n;
  overlay_notice(1);
}

bool coded_overlay_entry() {
  {
    std::lock_guard<std::mutex> g(g_lock);
    g_code_message.clear();
  }
  // Without a keyboard or pointer no code can be typed: the list of lines still works with the keypad.
  char code[kCodeMax + 1] = {};
  if (has_text_input() && text_entry_dialog(message_text(kMsgEnterCode), code, kCodeMax) != 0) {
    overlay_flip();
    return false;
  }
  const std::vector<std::string> lines = packed_lines(secondary_overlay_text(2));
  if (!code[0] || !match_code(lines, code))
    pick_code_line(lines);
  overlay_flip();
  return !secondary_overlay_code_message().empty();
}

void toggle_secondary_overlay(int n) {
  {
    std::lock_guard<std::mutex> g(g_lock);
    g_counts.toggle_overlay += 1;
  }
  if (!valid(n))
    return;
  const int current = ui_layout().current_overlay;
  select_secondary_overlay(0);
  if (current == n) {
    message_notice(message_text(kOverlayOffTexts[n - 1]));
    return;
  }
  if (n == 2) {
    if (!coded_overlay_entry()) {
      overlay_notice(1);
      return;
    }
  } else if (has_text_input()) {
    edit_text(n);
  } else {
    message_notice(message_text(kMsgConnectKeyboard));
  }
  select_secondary_overlay(n);
}

UiActionCounts ui_action_counts() {
  std::lock_guard<std::mutex> g(g_lock);
  return g_counts;
}

void ui_action_counts_reset() {
  std::lock_guard<std::mutex> g(g_lock);
  g_counts = UiActionCounts{};
}
