// The setup tree's shared pieces: a settings page built from a table of rows,
// the small pickers, the stores into the live settings, and the pages the
// "== Setup ==" menu opens (ui/setup_menu.cpp, ui/setup_pages.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

struct ParamBlock;

// Every row and title of the tree is formatted into a buffer of this size.
constexpr size_t kSetupRowSize = 60;

// A row of a page: its text, whether it is offered now (null: always) and
// what choosing it does (null: only the page is drawn again; true ends the page).
// A row without a text function shows its fixed label, or else the live text
// of its message as it stands.
struct SetupRow {
  void (*text)(char* out, size_t size) = nullptr;
  bool (*shown)() = nullptr;
  bool (*choose)() = nullptr;
  int message = 0;
  const char* label = nullptr;
};

// A page: its title (a fixed text, or else the live text of a message id),
// its rows, whether leaving saves, the row the cursor starts on, and what a
// page that draws beside its rows does around them: before_each just before
// every display of the rows, after once when the page ends (however it ends,
// before the save).
struct SetupPage {
  int title_id = 0;
  const char* title = nullptr;
  std::span<const SetupRow> rows{};
  bool save = false;
  int initial = 1;
  void (*before_each)() = nullptr;
  void (*after)() = nullptr;
};

// Runs a page until Back, quit or a row that ends it: the title and the rows
// are formatted from the live message table and settings before every display
// (a language chosen on the page shows at once) and the cursor stays on the
// last row chosen (first on row initial, counted among the rows shown). With
// save set, leaving with Back or quit saves and applies the settings.
void setup_run(const SetupPage& page);
// The same under a message id's title, and under a fixed title.
void setup_run_page(int title_id, const SetupRow* rows, size_t count, bool save, int initial = 1);
void setup_run_titled_page(const char* title, const SetupRow* rows, size_t count, bool save, int initial = 1);

// A menu of plain rows: the row chosen (1 to rows.size()), 0 for Back.
int setup_pick(const char* title, const std::vector<std::string>& rows, int initial);

// The stores a menu makes into the live settings while other threads read.
void setup_store_u8(uint8_t& field, int value);
void setup_store_u32(size_t offset, uint32_t value);
uint32_t setup_load_u32(size_t offset);

// A message box whose closing key is dropped, so that it does not also choose
// the row of the page below again.
void setup_box(const char* text);

// The pages and chains of the "== Setup ==" menu.
void setup_date_chain();
void setup_video_page();
void setup_audio_page();
void system_information_menu();
void serial_setup_menu();
void update_custom_zip();
// The recording limit menu of the video page.
void recording_limit_menu();

// The unit of a recording limit ("Recording.DurationMode" 1-5) as the rows show it.
const char* setup_limit_unit(int mode);
