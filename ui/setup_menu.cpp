// The "== Setup ==" menu: its rows, the date and time chain, System
// Information with the settings actions (reset, save, load) and the offer to
// format a card that cannot be mounted, the firmware and branding-archive
// installs from storage, and Serial Setup.
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "capture/burnin.h"
#include "core/board_identity.h"
#include "core/firmware_version.h"
#include "core/flash.h"
#include "core/message_ids.h"
#include "core/param_store.h"
#include "core/process.h"
#include "core/quit.h"
#include "core/serial_shared.h"
#include "core/stream.h"
#include "platform/clock.h"
#include "record/branding.h"
#include "record/file_ops.h"
#include "record/filesys.h"
#include "record/filesys_get_file.h"
#include "record/firmware.h"
#include "record/param_read.h"
#include "ui/file_browser.h"
#include "ui/language.h"
#include "ui/menu.h"
#include "ui/setup_internal.h"
#include "ui/ui_actions.h"
#include "ui/ui_keys.h"
#include "ui/ui_params.h"

namespace {

// ---- date and time ---------------------------------------------------------------------

constexpr int kFirstYear = 2026, kLastYear = 2039;

// Days in a month (1-12). February gets 29 whenever the year is divisible by four, which matches
// the calendar for every year the year menu offers (2026-2039).
int days_in_month(int year, int month) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && year % 4 == 0 ? 29 : kDays[month - 1];
}

// The wall clock broken down into local time; the date row and the date chain both start from it.
std::tm local_now() {
  const time_t now = clock_wall_time();
  std::tm tm{};
  localtime_r(&now, &tm);
  return tm;
}

// The date chain's working values: month and day counted from 1, hour12 in 1-12 and pm 0 or 1.
// Each step fills one of them, and set_clock converts them at the end.
struct DateChoice {
  int year, month, day, hour12, minute, pm;
};

// Offers 2026 to 2039 with the cursor on the current year, so 2030 starts on row 5. A year outside
// the range lands on the nearest end because setup_pick clamps the row. Returns false on Back,
// which ends the chain.
bool pick_year(DateChoice& d) {
  std::vector<std::string> rows;
  for (int y = kFirstYear; y <= kLastYear; ++y)
    rows.push_back(std::to_string(y));
  const int row = setup_pick(message_text(kMsgYearMenu), rows, d.year - kFirstYear + 1);
  d.year = kFirstYear + row - 1;
  return row > 0;
}

// Twelve month names taken from consecutive message ids starting at January. The cursor always
// starts on January, and the row number is the month.
bool pick_month(DateChoice& d) {
  std::vector<std::string> rows;
  for (int m = 0; m < 12; ++m)
    rows.emplace_back(message_text(kMsgJanuary + m));
  const int row = setup_pick(message_text(kMsgMonthMenu), rows, 1);
  d.month = row;
  return row > 0;
}

// The day in two steps: its decade, then the days of that decade the month has.
bool pick_day(DateChoice& d) {
  // The last decade row follows the month's length. A 28-day month gives "20-28", while 29, 30 and
  // 31 days give "20-29". Only 30- and 31-day months get a fourth row.
  const int last = days_in_month(d.year, d.month);
  std::vector<std::string> decades{" 1- 9", "10-19", last == 28 ? "20-28" : "20-29"};
  if (last == 31)
    decades.emplace_back("30-31");
  else if (last == 30)
    decades.emplace_back("30");
  const int decade = setup_pick(message_text(kMsgDayMenu), decades, 1) - 1;
  if (decade < 0)
    return false;
  std::vector<int> days;
  // The days of the chosen decade. Decade 0 starts at 1, not 0, and the end is cut to the month's
  // last day, so in a 30-day month the fourth row yields only day 30.
  for (int day = std::max(decade * 10, 1); day <= std::min(decade * 10 + 9, last); ++day)
    days.push_back(day);
  // A decade holding a single day is taken without a second menu.
  if (days.size() == 1) {
    d.day = days[0];
    return true;
  }
  std::vector<std::string> rows;
  for (int day : days)
    rows.push_back(std::to_string(day));
  const int row = setup_pick(message_text(kMsgDayMenu), rows, 1);
  if (row > 0)
    d.day = days[size_t(row - 1)];
  return row > 0;
}

// Hours on a 12-hour clock, 1 to 12, with the cursor on 1; the row number is the hour.
bool pick_hour(DateChoice& d) {
  std::vector<std::string> rows;
  for (int h = 1; h <= 12; ++h)
    rows.push_back(std::to_string(h));
  const int row = setup_pick(message_text(kMsgHourMenu), rows, 1);
  d.hour12 = row;
  return row > 0;
}

// The minute comes from two menus: the ten-minute block, then its ten minutes. Block row 3 and row
// 6 of the second menu give (3 - 1) * 10 + 6 - 1 = 25.
bool pick_minute(DateChoice& d) {
  const int tens = setup_pick(message_text(kMsgMinuteMenu), {"00-09", "10-19", "20-29", "30-39", "40-49", "50-59"}, 1);
  if (tens < 1)
    return false;
  std::vector<std::string> rows;
  for (int u = 0; u < 10; ++u) {
    char text[12];
    std::snprintf(text, sizeof text, "%02d", (tens - 1) * 10 + u);
    rows.emplace_back(text);
  }
  const int row = setup_pick(message_text(kMsgMinuteMenu), rows, 1);
  d.minute = (tens - 1) * 10 + row - 1;
  return row > 0;
}

bool pick_am_pm(DateChoice& d) {
  // The cursor starts on the current half of the day; row 2 means PM.
  const int row = setup_pick(message_text(kMsgAmPmMenu), {"AM", "PM"}, d.pm ? 2 : 1);
  d.pm = row == 2;
  return row > 0;
}

void set_clock(const DateChoice& d) {
  std::tm tm{};
  tm.tm_year = d.year - 1900;
  tm.tm_mon = d.month - 1;
  tm.tm_mday = d.day;
  // Converts from 12-hour to 24-hour form: 12 AM gives 0, 12 PM gives 12 and 3 PM gives 15.
  tm.tm_hour = d.hour12 % 12 + (d.pm ? 12 : 0);
  tm.tm_min = d.minute;
  tm.tm_sec = 0;
  // A value of -1 leaves daylight time for the conversion to determine, as std::mktime reads that
  // field; the seconds are set to 0.
  tm.tm_isdst = -1;
  set_system_time_tm(&tm);
}

// ---- the storage choice and the settings actions ------------------------------------------------------

const char* source_name(int source) {
  // Any source other than internal or external, -1 included, is named as the SD card.
  return message_text(source == kSourceInternal ? kMsgInternalCap
                      : source == kSourceExternal ? kMsgExternalCap
                                                  : kMsgSdCard);
}

// The result of a save or load on a source: its message with the storage's name.
void config_result(int ok_id, int failed_id, int source, bool ok) {
  // The buffer is twice the row size because the success message is a format that takes the
  // storage's name. The failure text is printed through "%s", so it is never read as a format.
  char text[kSetupRowSize * 2];
  if (ok)
    std::snprintf(text, sizeof text, message_text(ok_id), source_name(source));
  else
    std::snprintf(text, sizeof text, "%s", message_text(failed_id));
  setup_box(text);
}

// The serial port's settings, kept through a reset: "Serial.BaudRate" to
// "Serial.TCPPort" and the bytes between them.
constexpr size_t kSerialFirst = offsetof(ParamBlock, serial_baud_rate);
// The end is one past the last byte of the four-byte TCP port, so the copied span covers every
// field from the baud rate through the port.
constexpr size_t kSerialEnd = offsetof(ParamBlock, serial_tcp_port) + sizeof(uint32_t);
// The keypad's wiring, kept when the defaults are loaded: "Keys.Map[0]" to "Keys.MenuBackOption".
constexpr size_t kKeysFirst = offsetof(ParamBlock, keys_map);
// The end is one past the single byte of the back-key option.
constexpr size_t kKeysEnd = offsetof(ParamBlock, keys_menu_back_option) + 1;

constexpr const char* kBrandingConfig = "/usr/html/config.txt";

// Loads the settings a reset uses. When the branding config file exists, its values are read from
// it and the key wiring is not kept. Otherwise the defaults are loaded around a saved copy of the
// key bytes, which are then written back. reset_params keeps the serial bytes around this call.
void load_reset_values() {
  uint8_t* block = reinterpret_cast<uint8_t*>(&ui_params());
  if (path_exists(kBrandingConfig)) {
    param_read_config(kBrandingConfig);
    return;
  }
  std::array<uint8_t, kKeysEnd - kKeysFirst> keys;
  std::memcpy(keys.data(), block + kKeysFirst, keys.size());
  param_load_defaults();
  std::memcpy(block + kKeysFirst, keys.data(), keys.size());
}

// ---- System Information --------------------------------------------------------------------------

enum class InfoRow { kText, kStorage, kSeparator, kReset, kSave, kLoad };

// The System Information rows held as three parallel vectors. Entry i of each holds row i+1's
// text, what choosing it does and, for a storage row, its source (-1 for all other rows).
struct InfoPage {
  std::vector<std::string> texts;
  std::vector<InfoRow> kinds;
  std::vector<int> sources;
  void add(std::string text, InfoRow kind, int source = -1) {
    texts.push_back(std::move(text));
    kinds.push_back(kind);
    sources.push_back(source);
  }
};

// A row text cut to the row buffer's length at a character boundary (language texts may be long).
std::string bounded(std::string text) {
  // Keeps at most kSetupRowSize - 1 bytes. If the cut falls on a UTF-8 continuation byte
  // (10xxxxxx), it moves back to the lead byte, so a character straddling byte 59 is dropped
  // whole. A text that fits is kept as it is.
  size_t n = std::min(text.size(), kSetupRowSize - 1);
  while (n > 0 && n < text.size() && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80)
    --n;
  text.resize(n);
  return text;
}

std::string storage_row(int source) {
  std::string row = std::string(source_name(source)) + ": ";
  // A mounted source shows its total and free size, and a negative value from either query shows
  // "not ready". An unmounted source reports an unsupported format while the card problem flag is
  // set, and "not present" otherwise.
  if (filesys_is_mounted(source)) {
    const int64_t total = filesys_total_space(source), avail = filesys_free_space(source);
    if (total < 0 || avail < 0)
      return bounded(row + message_text(kMsgNotReady));
    return bounded(row + format_size(uint64_t(total)) + ", " + format_size(uint64_t(avail)) + " " +
                   message_text(kMsgFree));
  }
  return bounded(row + message_text(filesys_mmc_problem() ? kMsgUnsupportedFormat : kMsgNotPresent));
}

InfoPage build_info_page() {
  InfoPage page;
  char text[kSetupRowSize];
  // The serial number, firmware build and bootloader version lead the page. The bootloader value
  // packs its three numbers in bytes 2, 1 and 0, so 0x010203 shows as 1.2.3.
  std::snprintf(text, sizeof text, "%s: %d", message_text(kMsgSerialNumber), int(board_serial_number.load()));
  page.add(text, InfoRow::kText);
  std::snprintf(text, sizeof text, "%s: %d", message_text(kMsgFirmwareVer), kFirmwareBuild);
  page.add(text, InfoRow::kText);
  const uint32_t boot = bootloader_version();
  std::snprintf(text, sizeof text, "%s: %d.%d.%d", message_text(kMsgBootloaderVer), int(boot >> 16 & 0xFF),
                int(boot >> 8 & 0xFF), int(boot & 0xFF));
  page.add(text, InfoRow::kText);
  // The SD card row is always listed; internal and external storage are listed only when mounted.
  page.add(storage_row(kSourceSdCard), InfoRow::kStorage, kSourceSdCard);
  for (const int source : {kSourceInternal, kSourceExternal})
    if (filesys_is_mounted(source))
      page.add(storage_row(source), InfoRow::kStorage, source);
  // With the parameters menu hidden, the page ends after the storage rows, so no settings actions
  // are offered.
  if (ui_params().dvr_hide_params_menu)
    return page;
  page.add("========================", InfoRow::kSeparator);
  page.add(message_text(kMsgResetParams), InfoRow::kReset);
  // Save and Load need at least one storage device; Reset is offered without one.
  if (filesys_count_devices() > 0) {
    page.add(message_text(kMsgSaveParams), InfoRow::kSave);
    page.add(message_text(kMsgLoadParams), InfoRow::kLoad);
  }
  return page;
}

// A source that cannot be mounted while the card problem is reported: offers to format it.
void offer_format(int source) {
  // Acts only on an unmounted source while the card problem is reported; otherwise choosing the
  // row does nothing.
  if (filesys_is_mounted(source) || !filesys_mmc_problem())
    return;
  const char* name = source_name(source);
  char title[kSetupRowSize], yes[kSetupRowSize], notice[kSetupRowSize];
  std::snprintf(title, sizeof title, message_text(kMsgFormatConfirm), name);
  std::snprintf(yes, sizeof yes, message_text(kMsgFormatYes), name);
  // The cursor starts on "No" and only the first row formats, so Back also cancels.
  if (setup_pick(title, {yes, message_text(kMsgNo)}, 2) != 1)
    return;
  std::snprintf(notice, sizeof notice, message_text(kMsgFormatting), name);
  // The notice stays drawn for the whole format call, which runs on this thread.
  draw_notice(notice);
  filesys_format(source);
  erase_notice();
}

// ---- Serial Setup ------------------------------------------------------------------------------------

constexpr uint32_t kBaudRates[] = {9600, 19200, 38400, 57600, 115200};

// Read through setup_load_u32 because the field is a four-byte value in the shared settings.
uint32_t baud_rate() { return setup_load_u32(offsetof(ParamBlock, serial_baud_rate)); }

// The protocol rows of the menu: start mode 0 ("None"), else start mode 1 with the stream id.
struct Protocol {
  const char* row;
  uint8_t start_mode, stream_id;
};
// The row order of the protocol menu. A started protocol is recognised by its stream id alone when
// the cursor is placed. The TCP Server, TCP Client and UDP Peer rows take stream ids 3 to 5, the
// order protocol_name relies on.
constexpr Protocol kProtocols[] = {{"None", 0, 0},       {"PAVEK", 1, 6},      {"Kestrany", 1, 7},
                                   {"TCP Server", 1, 3}, {"TCP Client", 1, 4}, {"UDP Peer", 1, 5},
                                   {"~Console", 1, 8},   {"~$VORN", 1, 9}};

// Start mode 0 shows None whatever the stream id. Ids 3-5 take consecutive messages from
// kMsgTcpServer, and an id outside 3-9 shows the unused text.
const char* protocol_name() {
  const ParamBlock& p = ui_params();
  if (p.serial_start_mode == 0)
    return message_text(kMsgNone);
  switch (p.serial_stream_id) {
    case 3:
    case 4:
    case 5: return message_text(kMsgTcpServer + p.serial_stream_id - 3);
    case 6: return "PAVEK";
    case 7: return "Kestrany";
    case 8: return "Console";
    case 9: return "$VORN";
    default: return message_text(kMsgUnused);
  }
}

void baud_menu() {
  std::vector<std::string> rows;
  // A stored rate that is not in the table leaves the cursor on 115200.
  int current = 5;
  for (size_t i = 0; i < std::size(kBaudRates); ++i) {
    rows.push_back(std::to_string(kBaudRates[i]));
    if (kBaudRates[i] == baud_rate())
      current = int(i) + 1;
  }
  const int row = setup_pick(message_text(kMsgBaudMenu), rows, current);
  // On Back, or when the chosen rate is already set, nothing is changed or saved.
  if (row < 1 || kBaudRates[row - 1] == baud_rate())
    return;
  // The connection line is set before the rate changes; the change is then saved and applied.
  serial_set_connection_line("baudrate changed");
  serial_change_baudrate(&ui_params(), int(kBaudRates[row - 1]));
  param_save_and_apply();
}

void protocol_menu() {
  const ParamBlock& p = ui_params();
  // show_menu takes the title as its first item, so the rows start at index 1 and row r is
  // kProtocols[r - 1].
  std::vector<const char*> items{message_text(kMsgProtocolMenu)};
  int current = 1;
  for (size_t i = 0; i < std::size(kProtocols); ++i) {
    items.push_back(kProtocols[i].row);
    // With the port not started, the cursor stays on None.
    if (p.serial_start_mode != 0 && kProtocols[i].stream_id == p.serial_stream_id)
      current = int(i) + 1;
  }
  const int row = show_menu(items.data(), int(items.size()), current);
  if (row < 1)
    return;
  const Protocol& chosen = kProtocols[row - 1];
  // Choosing None leaves the stream id as it was and only clears the start mode.
  if (chosen.start_mode && chosen.stream_id != p.serial_stream_id)
    serial_change_protocol(&ui_params(), chosen.stream_id);
  // The stream's state follows a start-mode change at once. The settings are then saved even when
  // nothing changed.
  if (chosen.start_mode != p.serial_start_mode) {
    setup_store_u8(ui_params().serial_start_mode, chosen.start_mode);
    stream_set_state_by_id(SERIAL_STREAM, chosen.start_mode);
  }
  param_save_and_apply();
}

// ---- the Setup menu's rows ---------------------------------------------------------------------------

void row_date(char* out, size_t n) {
  const std::tm tm = local_now();
  // Hours 0 and 12 both show as 12, and hours below 12 show AM.
  const int h12 = tm.tm_hour % 12 == 0 ? 12 : tm.tm_hour % 12;
  std::snprintf(out, n, "%s  %04d-%02d-%02d %d:%02d%s", message_text(kMsgSetDateTime), tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, h12, tm.tm_min, message_text(tm.tm_hour < 12 ? kMsgAm : kMsgPm));
}

void row_message(char* out, size_t n, int id) { std::snprintf(out, n, "%s", message_text(id)); }
void row_video(char* out, size_t n) { row_message(out, n, kMsgVideo); }
void row_audio(char* out, size_t n) { row_message(out, n, kMsgAudio); }
void row_language(char* out, size_t n) { row_message(out, n, kMsgSetLanguage); }
void row_system_information(char* out, size_t n) { row_message(out, n, kMsgSystemInformation); }
void row_firmware(char* out, size_t n) { row_message(out, n, kMsgUpdateFirmware); }
void row_custom_zip(char* out, size_t n) { row_message(out, n, kMsgUpdateZip); }
void row_serial(char* out, size_t n) { row_message(out, n, kMsgSerialSetup); }

void row_storage(char* out, size_t n) {
  static const char* const kNames[] = {"Both", "Internal", "External", "Prompt", "SD Card"};
  const int kind = ui_params().recording_storage_device;
  // Storage kinds 5 and above show "err".
  std::snprintf(out, n, "%s : %s", message_text(kMsgStorageDevice), kind < 5 ? kNames[kind] : "err");
}

// The storage row is offered only while external ports are enabled.
bool storage_row_shown() { return ui_params().dvr_disable_ext_ports == 0; }
bool language_row_shown() { return path_exists("/usr/html/lang/") == 1; }
// True when the named file is found on a storage source; the path found is not used.
bool found(const char* name) {
  char path[256];
  return filesys_get_file(name, path, sizeof path) == 0;
}
bool firmware_row_shown() { return found("d7206.fw"); }
bool custom_zip_row_shown() { return found("custom.zip"); }

// Each chooser runs its menu and returns false, so the Setup page stays open and is drawn again
// with fresh row texts.
bool choose_date() { return setup_date_chain(), false; }
bool choose_video() { return setup_video_page(), false; }
bool choose_audio() { return setup_audio_page(), false; }
bool choose_storage_menu() { return recording_storage_menu(), false; }
bool choose_language() { return set_language_menu(), false; }
bool choose_system_information() { return system_information_menu(), false; }
bool choose_serial() { return serial_setup_menu(), false; }

bool choose_firmware() {
  char path[256];
  // The file is looked up again when the row is chosen, since the row's shown test ran when the
  // page was drawn.
  if (filesys_get_file("d7206.fw", path, sizeof path) == 0)
    update_firmware_action(path);
  return false;
}

bool choose_custom_zip() {
  update_custom_zip();
  // After the archive install, the language named in the settings is loaded again. The buffer is
  // one byte larger than the stored field.
  char name[sizeof ui_params().dvr_language + 1];
  param_read_text(ui_params().dvr_language, sizeof ui_params().dvr_language, name, sizeof name);
  load_language_file(name);
  return false;
}

// The Setup rows in display order. A row whose shown test fails is left out, which moves the rows
// after it up.
const SetupRow kSetupRows[] = {
    {row_date, nullptr, choose_date},
    {row_video, nullptr, choose_video},
    {row_audio, nullptr, choose_audio},
    {row_storage, storage_row_shown, choose_storage_menu},
    {row_language, language_row_shown, choose_language},
    {row_system_information, nullptr, choose_system_information},
    {row_firmware, firmware_row_shown, choose_firmware},
    {row_custom_zip, custom_zip_row_shown, choose_custom_zip},
    {row_serial, nullptr, choose_serial},
};

// Serial Setup's rows: the settings, then the port's status lines (choosing them only redraws).
void row_baud(char* out, size_t n) { std::snprintf(out, n, "%s: %d", message_text(kMsgBaudrate), int(baud_rate())); }
void row_protocol(char* out, size_t n) { std::snprintf(out, n, "%s: %s", message_text(kMsgProtocol), protocol_name()); }
void row_status_head(char* out, size_t n) { std::snprintf(out, n, "%s", "===Status==="); }
void row_connection(char* out, size_t n) { std::snprintf(out, n, "%.63s", serial_status_lines().connection); }
void row_remote(char* out, size_t n) { std::snprintf(out, n, "%.63s", serial_status_lines().remote); }
void row_counters(char* out, size_t n) { std::snprintf(out, n, "%.63s", serial_status_lines().counters); }
void row_title(char* out, size_t n) { std::snprintf(out, n, "%.63s", serial_status_lines().title); }
void row_reset_counts(char* out, size_t n) { std::snprintf(out, n, "%s", "Reset Counts"); }
bool choose_baud() { return baud_menu(), false; }
bool choose_protocol() { return protocol_menu(), false; }

// Rows without a chooser only redraw the page, which refreshes the status lines.
const SetupRow kSerialRows[] = {
    {row_baud, nullptr, choose_baud},
    {row_protocol, nullptr, choose_protocol},
    {row_status_head, nullptr, nullptr},
    {row_connection, nullptr, nullptr},
    {row_remote, nullptr, nullptr},
    {row_counters, nullptr, nullptr},
    {row_title, nullptr, nullptr},
    {row_reset_counts, nullptr, nullptr},
};

}  // namespace

// Leaving the Setup menu saves nothing; the pages it opens save for themselves.
void setup_menu() { setup_run_page(kMsgSetupMenu, kSetupRows, std::size(kSetupRows), false); }

void setup_date_chain() {
  const std::tm now = local_now();
  // The chain starts from the current local time, with the hour turned into 12-hour form.
  DateChoice d{now.tm_year + 1900, now.tm_mon + 1, now.tm_mday, now.tm_hour % 12 == 0 ? 12 : now.tm_hour % 12,
               now.tm_min, now.tm_hour >= 12};
  static bool (*const kSteps[])(DateChoice&) = {pick_year, pick_month, pick_day, pick_hour, pick_minute, pick_am_pm};
  // Back on any step ends the chain without touching the clock; the time is set only after all six
  // steps.
  for (auto step : kSteps)
    if (!step(d))
      return;
  set_clock(d);
}

void system_information_menu() {
  int cursor = 1;
  // The page is rebuilt on every pass, so a format, reset or load shows at once. The cursor stays
  // on the last row chosen.
  while (quit_code_get() == kQuitRunning) {
    const InfoPage page = build_info_page();
    const int row = setup_pick(message_text(kMsgSysInfo), page.texts, cursor);
    if (row < 1)
      return;
    cursor = row;
    switch (page.kinds[size_t(row - 1)]) {
      // A storage row offers formatting and then leaves the menu. The settings actions return to
      // the menu, and text and separator rows just redraw it.
      case InfoRow::kStorage: offer_format(page.sources[size_t(row - 1)]); return;
      case InfoRow::kReset: reset_params(); break;
      case InfoRow::kSave: save_config_action(); break;
      case InfoRow::kLoad: load_config_action(); break;
      default: break;
    }
  }
}

void serial_setup_menu() {
  setup_run_page(kMsgSerialPage, kSerialRows, std::size(kSerialRows), false);
}

int choose_storage_device() {
  // With both internal and external mounted, the user picks, and Back gives -1. With exactly one
  // mounted, that one is used. The SD card is used only when neither is mounted, and -1 is
  // returned when nothing is.
  const bool in = filesys_is_mounted(kSourceInternal), ext = filesys_is_mounted(kSourceExternal);
  if (in && ext) {
    const int row = setup_pick(message_text(kMsgChooseStorage),
                               {message_text(kMsgInternalCap), message_text(kMsgExternalCap)}, 1);
    return row == 1 ? kSourceInternal : row == 2 ? kSourceExternal : -1;
  }
  if (in || ext)
    return in ? kSourceInternal : kSourceExternal;
  return filesys_is_mounted(kSourceSdCard) ? kSourceSdCard : -1;
}

void reset_params() {
  uint8_t* block = reinterpret_cast<uint8_t*>(&ui_params());
  // The serial port's bytes are copied out before the reset values load and written back before
  // the save, so a reset never changes the port's settings.
  std::array<uint8_t, kSerialEnd - kSerialFirst> serial;
  std::memcpy(serial.data(), block + kSerialFirst, serial.size());
  load_reset_values();
  std::memcpy(block + kSerialFirst, serial.data(), serial.size());
  osdCopyChannel(0, 3);
  param_save_and_apply();
  // A key still pending is dropped before the box is shown.
  ui_pending_key_clear();
  setup_box(message_text(kMsgResetDone));
}

void save_config_action() {
  const int source = choose_storage_device();
  // With no source, the save is not attempted and the failure message is shown.
  config_result(kMsgSaved, kMsgSaveFailed, source, source >= 0 && filesys_save_config_params(source) == 0);
}

void load_config_action() {
  const int source = choose_storage_device();
  // The settings are applied only after a successful load.
  const bool ok = source >= 0 && filesys_load_config_params(source) == 0;
  config_result(kMsgLoaded, kMsgLoadFailed, source, ok);
  if (ok)
    param_save_and_apply();
}

void update_custom_zip() {
  char path[256];
  // 3 stands for no archive found, in which case nothing is installed. The install's results 0, 1
  // and 2 pick the saved, cleared and size-limit messages, and any other value picks the failure
  // text.
  const int rc = filesys_get_file("custom.zip", path, sizeof path) == 0 ? customzip_save_file(path) : 3;
  const char* text = message_text(kMsgZipSaved);
  if (rc == 1)
    text = message_text(kMsgZipCleared);
  else if (rc == 2)
    text = "Custom.zip limited to 128KB";
  else if (rc != 0)
    text = "Custom.zip failed, contact support";
  // A successful install while the branding config exists offers a reset, with the cursor on Yes,
  // instead of the result box; the saved message is not shown then.
  if (rc == 0 && path_exists(kBrandingConfig)) {
    if (setup_pick(message_text(kMsgResetParams), {"Yes", "No"}, 1) == 1)
      reset_params();
    return;
  }
  ui_pending_key_clear();
  setup_box(text);
}

void update_firmware_action(const char* path) {
  // The notice stays up while the update is started.
  draw_notice(message_text(kMsgFirmwareReading));
  if (firmware_update_from_file(path) != 0) {
    erase_notice();
    setup_box(message_text(kMsgFirmwareFailed));
    return;
  }
  std::string last;
  // Polls once a second until the update ends or the program quits. Each status taken is drawn as
  // the notice and kept as a copy.
  while (firmware_update_in_progress() && quit_code_get() == kQuitRunning) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    if (const char* status = firmware_take_status()) {
      last = status;
      draw_notice(last.c_str());
    }
  }
  erase_notice();
  // A status taken after the loop replaces the last one. The final status, if there is one, is
  // shown in a message menu.
  if (const char* status = firmware_take_status())
    last = status;
  if (!last.empty())
    message_menu(last.c_str());
}
