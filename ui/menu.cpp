// The menu engine, message boxes, the notice and the small pickers.
#include "ui/menu.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/log.h"
#include "core/message_ids.h"
#include "core/param_store.h"
#include "core/quit.h"
#include "ui/input_devices.h"
#include "ui/osd_draw.h"
#include "ui/osd_planes.h"
#include "ui/screen_model.h"
#include "ui/ui_keys.h"
#include "ui/ui_state.h"

namespace {

constexpr uint32_t kWhite = 0xFFFFFFFF;
constexpr int kRowsX = 100;
constexpr int kRowsTop = 75;
constexpr int kMaxRows = 32;

int menu_alpha() { return ui_layout().menu_alpha; }
// Each row takes the font height plus 2 pixels of spacing; every vertical position in the menus
// and boxes steps by this.
int row_pitch() { return osd_font_h() + 2; }

void draw_string(int x, int y, const char* text) {
  OsdRect r{x, y, 0, 0};
  overlay_draw_text(&r, text, osd_text_length(text), kWhite);
}

// A text cut to at most n characters (UTF-8 aware: a continuation byte stays with its lead).
std::string cut_text(const char* text, int n) {
  // Counting is per character, not per byte. For "héllo" with n=2: 'h' counts 1, the lead byte of
  // 'é' counts 2 and the byte after it is kept, then 'l' would be a third character, so the result
  // is "hé".
  std::string out;
  int count = 0;
  bool after_lead = false;
  for (const auto* p = reinterpret_cast<const unsigned char*>(text); *p; ++p) {
    const bool cont = after_lead && *p >= 0x80 && *p <= 0xBF;
    if (!cont) {
      if (count == n)
        break;
      count++;
      after_lead = *p >= 0xC0;
    }
    out.push_back(char(*p));
  }
  return out;
}

// This is the number of characters that fit to the right of the rows, with a margin. For example,
// a 720-pixel OSD with 8-pixel characters gives 610/8 - 1 = 75.
int row_chars_max() { return (ui_osd_width() - 110) / osd_char_w() - 1; }

std::vector<std::string> split_lines(const char* text) {
  // The list starts with one empty line, so an empty text gives one empty line and a trailing '\n'
  // gives a trailing empty line.
  std::vector<std::string> lines(1);
  for (const char* p = text; *p; ++p) {
    if (*p == '\n')
      lines.emplace_back();
    else
      lines.back().push_back(*p);
  }
  return lines;
}

// The lines of a text broken to at most n characters each: at the last
// space that keeps a line within n, or inside a word longer than n.
std::vector<std::string> wrap_text(const char* text, int n) {
  // At least one character must be cut per round, or the while loop below would never shrink the
  // rest.
  n = std::max(n, 1);
  std::vector<std::string> out;
  for (std::string rest : split_lines(text)) {
    while (osd_text_length(rest.c_str()) > n) {
      // The head is measured in characters, but the cut positions below are byte offsets into the
      // rest, taken from head.size().
      const std::string head = cut_text(rest.c_str(), n);
      // A space just after the part that fits breaks there too.
      const size_t space = rest.size() > head.size() && rest[head.size()] == ' ' ? head.size() : head.rfind(' ');
      // With no space, or a space only at the start, the cut is inside the word. This keeps each
      // round from producing an empty line and looping. For "aaa bbb ccc" with n=5, the first head
      // is "aaa b", the space at 3 gives "aaa", the rest restarts at "bbb ccc", and the lines end
      // as "aaa", "bbb", "ccc".
      const size_t cut = space == std::string::npos || space == 0 ? head.size() : space;
      out.push_back(rest.substr(0, cut));
      // Spaces at the break are dropped, so the next line does not begin with them.
      const size_t next = rest.find_first_not_of(' ', cut);
      rest = next == std::string::npos ? std::string() : rest.substr(next);
    }
    out.push_back(rest);
  }
  return out;
}

std::string join_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (size_t i = 0; i < lines.size(); i++)
    out += (i ? "\n" : "") + lines[i];
  return out;
}

// One menu on screen: its rows, their item indexes and where it stands.
struct MenuView {
  std::string title;
  // Item 0 of the caller's list is the title and may hold '\n'. Each of its lines takes one screen
  // row above the list.
  std::vector<std::string> title_lines;  // a message shown as a menu may take several
  std::vector<std::string> rows;  // row 1.. (index 0 of rows is screen row 1)
  std::vector<int> items;         // item index of each row (0 for the Back row)
  int top = kRowsTop;             // y of the title row
  int widest = 0;                 // characters
  OsdRect box;
  int visible = 0;                // visible items (rows of the list)
};

// An item starting with '~' is left out of the menu until reveal is set.
bool is_hidden(const char* item, bool reveal) { return item[0] == '~' && !reveal; }

// Counts the visible items and the widest text (title included).
MenuView count_items(const char* const* items, int n, bool reveal) {
  MenuView v;
  const int cut = row_chars_max();
  for (int i = 0; i < n && items[i]; i++) {
    if (i > 0 && is_hidden(items[i], reveal))
      continue;
    for (const std::string& line : i == 0 ? split_lines(items[0]) : std::vector<std::string>{items[i]})
      v.widest = std::max(v.widest, osd_text_length(cut_text(line.c_str(), cut).c_str()));
    if (i > 0)
      v.visible++;
  }
  return v;
}

// Lays out the rows (Back row at its place) and the box.
void lay_out(MenuView& v, const char* const* items, int n, bool reveal) {
  const int cut = row_chars_max();
  for (const std::string& line : split_lines(items[0]))
    v.title_lines.push_back(cut_text(line.c_str(), cut));
  v.title = join_lines(v.title_lines);
  const BackRow back = menu_back_row();
  // The Back row is a pseudo-item with index 0. This is why picking it returns the same value as
  // pressing Back.
  if (back == BackRow::kTop) {
    v.rows.push_back(message_text(kMsgBack));
    v.items.push_back(0);
  }
  for (int i = 1; i < n && items[i]; i++) {
    if (is_hidden(items[i], reveal))
      continue;
    v.rows.push_back(cut_text(items[i], cut));
    v.items.push_back(i);
  }
  if (back == BackRow::kBottom) {
    v.rows.push_back(message_text(kMsgBack));
    v.items.push_back(0);
  }
  // The +1 is the title row. Past kMaxRows the list rows are cut to kMaxRows - 1, so later items
  // cannot be reached.
  int screen_rows = int(v.rows.size()) + 1;
  if (screen_rows > kMaxRows) {
    log_printf("menu too large: %d\n", screen_rows);
    screen_rows = kMaxRows;
    v.rows.resize(kMaxRows - 1);
    v.items.resize(kMaxRows - 1);
  }
  const int cw = osd_char_w();
  const int extra_title = int(v.title_lines.size()) - 1;
  // The box starts just left of the cursor column. Its height covers the title's extra lines as
  // well as one row per screen row.
  v.box = OsdRect{93 - cw, v.top - 5, cw * v.widest + cw + 12, (screen_rows + extra_title) * row_pitch() + 8};
  const int h = ui_osd_height();
  if (v.box.y + v.box.height > h) {
    log_printf("Adjusting overlay pos y=%ld height=%ld screen_h=%d\n", long(v.box.y), long(v.box.height), h);
    // A box taller than the OSD is pinned to the bottom edge, then to y=0 when it is still too
    // tall. The title row moves with it, so row_y stays inside the box.
    v.box.y = std::max(0, h - v.box.height);
    v.top = v.box.y + 5;
  }
}

// Rows follow the title's lines.
int row_y(const MenuView& v, int row) { return v.top + (row + int(v.title_lines.size()) - 1) * row_pitch(); }

void draw_cursor(const MenuView& v, int row, bool on) {
  const int x = 98 - osd_char_w();
  if (on) {
    draw_string(x, row_y(v, row), ">");
  } else {
    // The cursor is erased by refilling its cell with the menu's background alpha rather than 0,
    // so the box stays intact under it.
    fillSquare(OsdRect{x, row_y(v, row), osd_char_w(), osd_font_h()}, 0, menu_alpha());
  }
}

void draw_menu(const MenuView& v, int cursor) {
  fillSquare(v.box, 0, menu_alpha());
  for (size_t i = 0; i < v.title_lines.size(); i++)
    draw_string(kRowsX - osd_char_w() / 2, v.top + int(i) * row_pitch(), v.title_lines[i].c_str());
  for (size_t r = 0; r < v.rows.size(); r++)
    draw_string(kRowsX, row_y(v, int(r) + 1), v.rows[r].c_str());
  draw_cursor(v, cursor, true);
  // The screen model keeps a 0-based cursor, while the screen rows here start at 1.
  ui_screen_model_set_menu(v.title, v.rows, cursor - 1);
}

void close_menu(const MenuView& v, int cursor) {
  draw_cursor(v, cursor, false);
  // Alpha 0 clears the whole box from the overlay.
  fillSquare(v.box, 0, 0);
  ui_screen_model_close_menu();
}

// The screen row of an item index.
int row_of_item(const char* const* items, int n, int initial, bool reveal, int rows) {
  // The caller's item index becomes a screen row by subtracting the hidden items up to it. The row
  // is then shifted down when Back is on top, and clamped to the list rows. For example, take
  // items 1..4 with 2 hidden and initial 3: the row is 2, or 3 with Back on top. An initial of 0
  // lands on row 1, or row 2 when Back is on top.
  int row = initial;
  for (int i = 1; i <= initial && i < n && items[i]; i++)
    if (is_hidden(items[i], reveal))
      row--;
  row = std::max(row, 1);
  if (menu_back_row() == BackRow::kTop)
    row++;
  return std::clamp(row, 1, rows - 1);
}

// A pointer click on a row: the row, or 0 when the click is elsewhere.
int clicked_row(const MenuView& v) {
  const int x = ui_state().pointer_x.load(), y = ui_state().pointer_y.load();
  const int rows = int(v.rows.size()) + 1;
  // Only clicks inside the rows' text span count. Clicks on the title, the cursor column or past
  // the widest text return 0.
  if (y < row_y(v, 1) || y >= row_y(v, rows) || x < kRowsX || x >= kRowsX + v.widest * osd_char_w())
    return 0;
  // Each pitch below the title row is one row. For example, with row_y(0)=75, a pitch of 15 and
  // y=100, the result is 25/15 = 1.
  return (y - row_y(v, 0)) / row_pitch();
}

// The value is negative, so it cannot collide with an item index, which is 0 or greater.
constexpr int kRevealAndRedraw = -1000;

// One page of rows (no paging). Returns the chosen item, 0, or
// kRevealAndRedraw with *restart the item under the cursor.
int show_single(const char* const* items, int n, int initial, bool reveal, int* restart) {
  MenuView v = count_items(items, n, reveal);
  lay_out(v, items, n, reveal);
  const int rows = int(v.rows.size()) + 1;
  int cursor = row_of_item(items, n, initial, reveal, rows);
  draw_menu(v, cursor);
  overlay_flip();
  // The loop also ends when a quit is requested, and then it returns 0 like Back.
  while (quit_code_get() == kQuitRunning) {
    const uint32_t key = dvr_wait_key(1);
    if (key & MENU_KEY_SELECT) {
      log_printf("selected %s\n", v.rows[size_t(cursor - 1)].c_str());
      close_menu(v, cursor);
      return v.items[size_t(cursor - 1)];
    }
    if (key & MENU_KEY_BACK)
      break;
    // Up and down wrap between the first and last list rows. Row 0, the title, is never
    // selectable.
    if (key & (MENU_KEY_UP | MENU_KEY_DOWN)) {
      draw_cursor(v, cursor, false);
      if (key & MENU_KEY_UP)
        cursor = cursor == 1 ? rows - 1 : cursor - 1;
      if (key & MENU_KEY_DOWN)
        cursor = cursor == rows - 1 ? 1 : cursor + 1;
      draw_cursor(v, cursor, true);
      ui_screen_model_set_cursor(cursor - 1);
      overlay_flip();
      continue;
    }
    if (key == DVR_KEY_MOUSE_EVENT && ui_state().pointer_click.exchange(false)) {
      if (const int row = clicked_row(v)) {
        draw_cursor(v, cursor, false);
        cursor = row;
        draw_cursor(v, cursor, true);
        ui_screen_model_set_cursor(cursor - 1);
        overlay_flip();
        // The pause leaves the moved cursor visible before the menu closes.
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        close_menu(v, cursor);
        return v.items[size_t(cursor - 1)];
      }
    }
    // The diagnostic key reopens the menu with hidden items shown. *restart carries the item under
    // the cursor, so the caller can put the cursor back on the same item.
    if (key == DVR_KEY_DIAG_MENU && !reveal) {
      close_menu(v, cursor);
      *restart = v.items[size_t(cursor - 1)];
      return kRevealAndRedraw;
    }
    const uint32_t mask = ui_state().extra_return_mask;
    // Any key in the extra mask closes the menu like a selection. The mask is narrowed to the keys
    // pressed, so the caller can tell which one ended the menu.
    if (key & mask) {
      ui_state().extra_return_mask = key & mask;
      close_menu(v, cursor);
      return v.items[size_t(cursor - 1)];
    }
  }
  close_menu(v, cursor);
  return 0;
}

}  // namespace

namespace {

// The visible items' indexes.
std::vector<int> visible_items(const char* const* items, int n, bool reveal) {
  std::vector<int> out;
  for (int i = 1; i < n && items[i]; i++)
    if (!is_hidden(items[i], reveal))
      out.push_back(i);
  return out;
}

struct Page {
  char title[60];
  // list[0] points into this Page's own title buffer. That pointer must not outlive the Page it
  // came from.
  std::vector<const char*> list;  // title, rows, "..." when items follow
  std::vector<int> items;         // the caller's item index of each row (0 for "...")
  int more_row = 0;               // the page list index of "...", 0 none
};

Page build_page(const char* const* items, const std::vector<int>& vis, int page, int pages, int per) {
  Page p{};
  // snprintf cuts the title to 59 characters plus the page counter. An example is "Settings 2/3".
  std::snprintf(p.title, sizeof p.title, "%s %d/%d", items[0], page + 1, pages);
  p.list.push_back(p.title);
  p.items.push_back(0);
  const size_t first = size_t(page) * size_t(per);
  // The last page takes every remaining item, and "..." appears only when items follow.
  const size_t end = page == pages - 1 ? vis.size() : std::min(vis.size(), first + size_t(per));
  for (size_t k = first; k < end; k++) {
    p.list.push_back(items[vis[k]]);
    p.items.push_back(vis[k]);
  }
  if (end < vis.size()) {
    p.more_row = int(p.list.size());
    p.list.push_back("...");
    p.items.push_back(0);
  }
  return p;
}

int show_paged(const char* const* items, int n, int initial, bool reveal);

int show_menu_from(const char* const* items, int n, int initial, bool reveal) {
  for (;;) {
    const MenuView counted = count_items(items, n, reveal);
    // A menu with no visible items shows a message and counts as Back.
    if (counted.visible < 1) {
      message_box(message_text(kMsgMenuHasNoOptions));
      log_printf("%s: n=%d\n", "show_menu", n);
      return 0;
    }
    if (counted.visible > menu_max_rows())
      return show_paged(items, n, initial, reveal);
    int restart = 0;
    const int r = show_single(items, n, initial, reveal, &restart);
    if (r != kRevealAndRedraw)
      return r;
    // The reveal request restarts the menu with hidden items shown, keeping the cursor on the item
    // it was on.
    reveal = true;
    initial = restart;
  }
}

int show_paged(const char* const* items, int n, int initial, bool reveal) {
  const std::vector<int> vis = visible_items(items, n, reveal);
  // Each page leaves two rows spare, for "..." and the Back row.
  const int per = std::max(menu_max_rows() - 2, 1);
  // A remainder of up to two items stays on the last page instead of starting a new one. For
  // example, 22 items at 10 per page give (19/10) + 1 = 2 pages, the second holding items 10..21,
  // while 23 items give 3 pages.
  const int pages = (int(vis.size()) - 3) / per + 1;
  int page = 0, start = 0;
  if (initial) {
    const auto at = std::find(vis.begin(), vis.end(), initial);
    if (at != vis.end()) {
      page = std::min(int(at - vis.begin()) / per, pages - 1);
      // start is the position in the page's own list, where 0 is the title. For example, at
      // position 21 with 10 per page and 2 pages, the page is 1 and start is 21 - 10 + 1 = 12.
      start = int(at - vis.begin()) - page * per + 1;
    }
  }
  constexpr uint32_t kPaging = DVR_KEY_PAGE_UP | DVR_KEY_PAGE_DOWN;
  for (;;) {
    const Page p = build_page(items, vis, page, pages, per);
    // The paging keys are set again before each page, because the menu narrows the mask when one
    // of them ends it.
    ui_state().extra_return_mask = kPaging;
    const int r = show_menu_from(p.list.data(), int(p.list.size()), start, reveal);
    const uint32_t mask = ui_state().extra_return_mask;
    start = 0;
    if (quit_code_get() != kQuitRunning)
      break;
    // A selection or Back leaves the mask at both paging keys. That combined value equals neither
    // single key, so only a paging key reaches these branches.
    if (mask == DVR_KEY_PAGE_UP) {
      page = std::max(page - 1, 0);
    } else if (mask == DVR_KEY_PAGE_DOWN) {
      page = std::min(page + 1, pages - 1);
    } else if (r == 0) {
      if (page == 0)
        break;
      page--;
      // Going back from a later page reopens the previous page with the cursor on its "...".
      start = build_page(items, vis, page, pages, per).more_row;
    } else if (r == p.more_row) {
      page++;
    } else {
      ui_state().extra_return_mask = 0;
      // The page's row index is turned back into the caller's item index. The mask is cleared so
      // later menus do not treat paging keys as return keys.
      return p.items[size_t(r)];
    }
  }
  ui_state().extra_return_mask = 0;
  return 0;
}

}  // namespace

int show_menu(const char* const* items, int n, int initial) {
  // n counts the title as an entry. A null list, an empty list or a null title returns 0 without
  // drawing.
  if (!items || n < 1 || !items[0])
    return 0;
  return show_menu_from(items, n, initial, false);
}

BackRow menu_back_row() {
  const ParamBlock* p = get_params();
  // Missing parameters act as option 0. With option 0, the Back row appears at the bottom when a
  // pointer device is present, and otherwise not at all.
  const int option = p ? p->keys_menu_back_option : 0;
  if (option == 1)
    return BackRow::kBottom;
  if (option == 2)
    return BackRow::kTop;
  return input_pointer_present() ? BackRow::kBottom : BackRow::kNone;
}

int menu_max_rows() {
  // For example, a 576-line OSD with a 15-pixel pitch gives 491/15 = 32 rows. That is 31 with a
  // Back row, then capped at kMaxRows.
  int rows = (ui_osd_height() - 85) / row_pitch();
  if (menu_back_row() != BackRow::kNone)
    rows--;
  return std::min(rows, kMaxRows);
}

void menu_set_extra_return_mask(uint32_t mask) { ui_state().extra_return_mask = mask; }
uint32_t menu_extra_return_mask() { return ui_state().extra_return_mask; }

// ---- Boxes ----------------------------------------------------------------

namespace {

// A message box: its lines, where the first one starts and the box around them.
struct MessageView {
  std::vector<std::string> lines;
  int x = 0, y = 0;
  OsdRect box{};
};

// The box stands at the notice position and fits the OSD: lines longer than
// the room to its right are broken (the OSD's whole width when less than half
// of it is left there), and a box that would still cross an edge of the OSD
// is moved in from it.
MessageView lay_out_message(const char* text) {
  const UiLayout& u = ui_layout();
  const int cw = osd_char_w(), osd_w = ui_osd_width(), osd_h = ui_osd_height();
  const int full = (osd_w - 10) / cw, room = (osd_w - u.notice_x - 5) / cw;
  MessageView m;
  // The text wraps to the room right of the notice position when that room is at least half the
  // OSD width, and otherwise to the whole width. For example, take a 720-pixel OSD, 8-pixel
  // characters and notice_x=500: full is 88 and room is 26, so lines wrap at 88 and the box is
  // moved left.
  m.lines = wrap_text(text, room * 2 >= full ? room : full);
  int longest = 0;
  for (const std::string& l : m.lines)
    longest = std::max(longest, osd_text_length(l.c_str()));
  const int w = longest * cw + 10, h = row_pitch() * (int(m.lines.size()) - 1) + osd_font_h() + 10;
  // The box is moved left and up so it ends inside the OSD, but never past 0.
  m.box = OsdRect{std::max(0, std::min(u.notice_x - 5, osd_w - w)), std::max(0, std::min(u.notice_y - 5, osd_h - h)),
                  w, h};
  m.x = m.box.x + 5;
  m.y = m.box.y + 5;
  return m;
}

uint32_t wait_in_box(const OsdRect& box, int seconds) {
  overlay_flip();
  const uint32_t key = dvr_wait_key(seconds);
  // The key that ended the wait is kept as pending, so later code can still see it after the box
  // closes.
  ui_pending_key_or(key);
  fillSquare(box, 0, 0);
  ui_screen_model_set_message("");
  if (!ui_pending_key())
    overlay_flip();
  return key;
}

// The old notice's length is needed to know how much to erase when a shorter notice or none
// replaces it.
int g_notice_length = 0;  // the notice shown now, in characters (overlay thread and dvr_show_text under the notice lock)
std::mutex g_notice_lock;

OsdRect text_box_rect(int x, int y, const char* text) {
  return OsdRect{x - 5, y - 5, osd_text_length(text) * osd_char_w() + 10, osd_font_h() + 10};
}

}  // namespace

uint32_t message_box(const char* text) {
  if (!text)
    text = "";
  const MessageView m = lay_out_message(text);
  fillSquare(m.box, 0, menu_alpha());
  for (size_t i = 0; i < m.lines.size(); i++)
    draw_string(m.x, m.y + int(i) * row_pitch(), m.lines[i].c_str());
  ui_screen_model_set_message(join_lines(m.lines));
  return wait_in_box(m.box, ui_layout().message_box_timeout);
}

void message_notice(const char* text) {
  if (!(message_box(text) & MENU_KEY_SELECT))
    overlay_flip();
}

int message_menu(const char* text) {
  ui_pending_key_clear();
  // The text is the menu's title, in as many lines as it needs.
  const std::string title = join_lines(wrap_text(text ? text : "", row_chars_max()));
  const char* items[2] = {title.c_str(), message_text(kMsgClose)};
  // The menu returns 1 when Close is picked, and 0 for Back or a timeout-less quit.
  return show_menu(items, 2, 0);
}

uint32_t notice_box(int x, int y, const char* text) {
  if (!text)
    text = "";
  const OsdRect box = text_box_rect(x, y, text);
  fillSquare(box, 0, menu_alpha());
  draw_string(x, y, text);
  ui_screen_model_set_message(text);
  // Notices wait 3 seconds rather than the layout's message timeout.
  return wait_in_box(box, 3);
}

void draw_text_box(int x, int y, const char* text) {
  fillSquare(text_box_rect(x, y, text), 0, menu_alpha());
  draw_string(x, y, text);
}

void erase_text_box(int x, int y, const char* text) { fillSquare(text_box_rect(x, y, text), 0, 0); }

void draw_notice(const char* text) {
  std::lock_guard<std::mutex> g(g_notice_lock);
  const UiLayout& u = ui_layout();
  const int length = text ? osd_text_length(text) : 0;
  // A new notice at least as long as the old one is drawn over it completely, so only a shorter
  // notice or none needs the old box cleared first.
  if (g_notice_length > 0 && (!text || length < g_notice_length)) {
    fillSquare(OsdRect{u.notice_x - 5, u.notice_y - 5, g_notice_length * osd_char_w() + 10, osd_font_h() + 10}, 0,
               0);
    g_notice_length = 0;
  }
  if (text) {
    draw_text_box(u.notice_x, u.notice_y, text);
    g_notice_length = length;
  }
  ui_screen_model_set_notice(text ? text : "");
  overlay_flip();
}

void erase_notice() { draw_notice(nullptr); }

// ---- Pickers ----------------------------------------------------------------

namespace {

int read_value(const void* value, int width, int min) {
  if (width == 1)
    return min < 0 ? int(*static_cast<const int8_t*>(value)) : int(*static_cast<const uint8_t*>(value));
  int32_t v;
  // memcpy reads a four-byte value at any alignment.
  std::memcpy(&v, value, sizeof v);
  return v;
}

void write_value(void* value, int width, int v) {
  if (width == 1) {
    // A byte of the live settings that another thread may be reading (capture's picture controls).
    std::atomic_ref<uint8_t>(*static_cast<uint8_t*>(value)).store(uint8_t(v), std::memory_order_relaxed);
    return;
  }
  const int32_t w = v;
  std::memcpy(value, &w, sizeof w);
}

}  // namespace

int value_adjust_menu(const char* format, void* value, int width, int min, int max, int def) {
  // The steps are indexed by the menu's return value. Index 0 (Back) is unused, and 7 is the
  // default row, which has no step.
  static const int kSteps[7] = {0, 100, 10, 1, -1, -10, -100};
  char title[60], def_row[60];
  std::snprintf(def_row, sizeof def_row, "%s %d", message_text(kMsgDefault), def);
  int choice = 1;
  for (;;) {
    const int current = read_value(value, width, min);
    std::snprintf(title, sizeof title, format, current);
    const char* items[8] = {title, "+100", " +10", "  +1", "  -1", " -10", "-100", def_row};
    // The menu reopens on the last choice, with the title formatted anew from the stored value.
    // format must take exactly one int.
    choice = show_menu(items, 8, choice);
    if (choice == 0)
      return current;
    // For example, take current 5, the +10 row (choice 2), min 0 and max 12. The next value is 15,
    // which is clamped to 12 and written back.
    const int next = choice == 7 ? def : current + kSteps[choice];
    write_value(value, width, std::clamp(next, min, max));
  }
}

int text_size_menu(int current, bool large_allowed) {
  const char* items[5] = {message_text(kMsgSelectTextSizeMenu), "8x13", "16x16", "19x32", "38x64"};
  // Passing 4 entries hides "38x64". A current size of 0 puts the cursor on the first size, and
  // Back keeps the current size.
  const int r = show_menu(items, large_allowed ? 5 : 4, current == 0 ? 1 : current);
  return r == 0 ? current : r;
}

int list_append(const char** list, size_t capacity, const char* item) {
  // The list is null-terminated and needs room for the new item plus its terminator. For capacity
  // 3, two items fit and a third append returns -1.
  for (size_t i = 0; i + 1 < capacity; i++) {
    if (!list[i]) {
      list[i] = item;
      list[i + 1] = nullptr;
      return 0;
    }
  }
  return -1;
}

// ---- Screen model -------------------------------------------------------------

namespace {
std::mutex g_model_lock;
ScreenModel g_model;
}  // namespace

ScreenModel ui_screen_model() {
  std::lock_guard<std::mutex> g(g_model_lock);
  // Callers get a copy, so they can read it without holding the lock.
  return g_model;
}

void ui_screen_model_set_menu(const std::string& title, const std::vector<std::string>& rows, int cursor) {
  std::lock_guard<std::mutex> g(g_model_lock);
  g_model.title = title;
  g_model.rows = rows;
  g_model.cursor = cursor;
  // menus_shown counts every draw, including a redraw after a reveal request.
  g_model.menus_shown++;
}

void ui_screen_model_set_cursor(int cursor) {
  std::lock_guard<std::mutex> g(g_model_lock);
  g_model.cursor = cursor;
}

void ui_screen_model_close_menu() {
  std::lock_guard<std::mutex> g(g_model_lock);
  g_model.title.clear();
  g_model.rows.clear();
  // A cursor of -1 marks that no menu is open.
  g_model.cursor = -1;
}

namespace {

// Keeps the last 64 texts shown.
void keep_shown(std::vector<std::string>& kept, const std::string& text) {
  constexpr size_t kKept = 64;
  // Once 64 texts are kept, the oldest is dropped for each new one.
  if (kept.size() >= kKept)
    kept.erase(kept.begin());
  kept.push_back(text);
}

}  // namespace

void ui_screen_model_set_notice(const std::string& text) {
  std::lock_guard<std::mutex> g(g_model_lock);
  g_model.notice = text;
  if (!text.empty())
    keep_shown(g_model.notices, text);
}

void ui_screen_model_set_message(const std::string& text) {
  std::lock_guard<std::mutex> g(g_model_lock);
  g_model.message = text;
  // An empty text only clears the message. It is neither counted nor kept.
  if (text.empty())
    return;
  g_model.boxes_shown++;
  keep_shown(g_model.messages, text);
}
