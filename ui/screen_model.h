// What the user interface shows, published for tests and diagnostics: the
// open menu (title, rows, cursor) and the open message box. Any thread may read it.
#pragma once

#include <string>
#include <vector>

struct ScreenModel {
  std::string title;              // the open menu's title ("" when none is open)
  std::vector<std::string> rows;  // its rows as drawn (the Back row included)
  int cursor = -1;                // the row index under the cursor (0 is the first row), -1 none
  std::string message;            // the open message box's text
  int menus_shown = 0;            // menus drawn so far
  int boxes_shown = 0;            // message boxes drawn so far
  std::string notice;             // the notice shown now ("" none)
  std::vector<std::string> notices;  // the notices drawn so far, the last 64
  std::vector<std::string> messages;  // the message boxes drawn so far, the last 64
};

ScreenModel ui_screen_model();
void ui_screen_model_set_menu(const std::string& title, const std::vector<std::string>& rows, int cursor);
void ui_screen_model_set_cursor(int cursor);
void ui_screen_model_close_menu();
void ui_screen_model_set_message(const std::string& text);
void ui_screen_model_set_notice(const std::string& text);
