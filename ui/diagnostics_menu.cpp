// The Diagnostics Menu: log saves, reboot, register peek and poke on the SoC
// and the video decoder, storage throughput, the EDID mode list, the program
// reinstall and the log viewer.
#include "ui/diagnostics.h"

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "capture/capture_mode.h"
#include "core/log.h"
#include "core/param_store.h"
#include "core/quit.h"
#include "core/soc.h"
#include "display/display_std.h"
#include "display/edid.h"
#include "platform/clock.h"
#include "record/file_ops.h"
#include "record/filesys.h"
#include "record/storage_loop.h"
#include "ui/menu.h"
#include "ui/osd_draw.h"
#include "ui/osd_planes.h"
#include "ui/setup_internal.h"
#include "ui/text_entry.h"
#include "ui/ui_actions.h"
#include "ui/ui_core.h"
#include "ui/ui_keys.h"
#include "ui/ui_state.h"

namespace {

// The colour the log viewer draws text in.
constexpr uint32_t kWhite = 0xFFFFFFFF;
constexpr const char* kProgramOnInternal = "/media/int/d7206";

// File-scope state, so entered addresses and values persist between openings of the menu;
// diag_registers hands out this same object.
DiagRegisters g_registers;

// ---- register rows ------------------------------------------------------------

// Edits a hexadecimal number prefilled with its value; false when cancelled.
bool enter_hex(const char* prompt, uint32_t* value) {
  // Prefills the dialog with the value in lowercase hex, for example 31 as "1f".
  char text[16];
  std::snprintf(text, sizeof text, "%x", *value);
  // A nonzero result means cancelled, and *value stays as it was.
  if (text_entry_dialog(prompt, text, 8) != 0)
    return false;
  *value = uint32_t(std::strtoul(text, nullptr, 16));
  return true;
}

// Only stores the address; the value row picks up the new register at the next redraw.
void enter_mem_address() { enter_hex("Memory address", &g_registers.mem_address); }

void enter_mem_value() {
  // Edits a copy: a cancel writes nothing, and mem_value itself changes only when read_registers
  // next reads the register.
  uint32_t v = g_registers.mem_value;
  if (enter_hex("Memory value", &v))
    reg_write(g_registers.mem_address, v);
}

void enter_viddec_address() { enter_hex("Viddec address", &g_registers.viddec_address); }

void enter_viddec_value() {
  // The decoder value is kept as an int and edited as unsigned.
  uint32_t v = uint32_t(g_registers.viddec_value);
  if (enter_hex("Viddec value", &v))
    captureWriteDecoderReg(g_registers.viddec_address, v);
}

// The values shown read again at each redraw.
void read_registers() {
  // No memory read while the address is 0, so mem_value keeps whatever it last held.
  if (g_registers.mem_address != 0)
    g_registers.mem_value = reg_read(g_registers.mem_address);
  // Unlike the memory register, the decoder register is read on every redraw, even at address 0.
  g_registers.viddec_value = captureReadDecoderReg(g_registers.viddec_address);
}

// ---- log saves ----------------------------------------------------------------

void save_dmesg() { message_box(filesys_save_dmesg() != 0 ? "Failed to write dmesg" : "Saved dmesg"); }
void save_log() { message_box(filesys_save_log() != 0 ? "Failed to save log" : "Saved log"); }

// ---- the menu -------------------------------------------------------------------

template <void (*Run)()>
bool run() {
  // Adapts a void function to a row's choose signature; false keeps the page open.
  Run();
  return false;
}

// The register rows, formatted in order at every redraw: the first reads the values all four show.
void mem_address_row(char* out, size_t size) {
  // Only this row reads the registers, so the value rows below rely on being formatted after it in
  // the same redraw.
  read_registers();
  std::snprintf(out, size, "Memory address %08x", g_registers.mem_address);
}
void mem_value_row(char* out, size_t size) { std::snprintf(out, size, "Memory value   %08x", g_registers.mem_value); }
void viddec_address_row(char* out, size_t size) {
  // %02x pads to at least two hex digits; wider values show in full.
  std::snprintf(out, size, "Viddec address %02x", g_registers.viddec_address);
}
void viddec_value_row(char* out, size_t size) {
  std::snprintf(out, size, "Viddec value   %02x", unsigned(g_registers.viddec_value));
}

// Sources passed to throughput_test: 0 internal, 1 external, 2 both.
void test_internal() { throughput_test(0); }
void test_external() { throughput_test(1); }
void test_both() { throughput_test(2); }

// Label-only rows have no text formatter; the four register rows are formatted live.
constexpr SetupRow kDiagRows[] = {
    {.choose = run<save_dmesg>, .label = "dmesg log"},
    {.choose = run<save_log>, .label = "d7206 log"},
    {.choose = run<request_reboot>, .label = "reboot"},
    {.text = mem_address_row, .choose = run<enter_mem_address>},
    {.text = mem_value_row, .choose = run<enter_mem_value>},
    {.text = viddec_address_row, .choose = run<enter_viddec_address>},
    {.text = viddec_value_row, .choose = run<enter_viddec_value>},
    {.choose = run<test_internal>, .label = "test internal throughput"},
    {.choose = run<test_external>, .label = "test external throughput"},
    {.choose = run<test_both>, .label = "test int & ext throughput"},
    {.choose = run<diag_edid_modes_menu>, .label = "list EDID modes"},
    {.choose = run<diag_reload_program>, .label = "reload d7206"},
    {.choose = run<diag_log_viewer>, .label = "view log"},
};

// ---- throughput -------------------------------------------------------------------

constexpr size_t kBlock = 1u << 20;
// The same name on each source; it is unlinked as soon as it is opened.
constexpr const char* kTestFile = "tptest.tmp";

struct Throughput {
  // Indexed by the source value, so open_test_file and close_test_files need kSourceInternal and
  // kSourceExternal to be 0 and 1.
  FILE* files[2] = {nullptr, nullptr};  // internal, external
  std::vector<uint8_t> block;
  // The last rate shown; it stays empty if no block was fully written.
  char rate[40] = "";
};

// Opens the test file on a source and unlinks it at once (it takes space only while open).
bool open_test_file(Throughput& t, int source) {
  FILE* f = filesys_fopen(source, kTestFile, "w");
  if (!f) {
    message_box(source == kSourceInternal ? "Failed to open internal" : "Failed to open external");
    return false;
  }
  // The open handle keeps the data writable; the space is freed when close_test_files closes it.
  filesys_unlink(source, kTestFile);
  t.files[source] = f;
  return true;
}

void fill_block(Throughput& t) {
  t.block.resize(kBlock);
  // Seeded from the monotonic clock so the data changes from run to run; each byte takes bits 8-15
  // of a generator output.
  std::minstd_rand rng{uint32_t(clock_mono_ns())};
  for (uint8_t& b : t.block)
    b = uint8_t(rng() >> 8);
}

// Writes blocks until a key, quit or a short write, showing the rate.
void write_blocks(Throughput& t) {
  const int64_t start = clock_mono_ns();
  // Clears any earlier key first so it cannot end the test at once.
  ui_pending_key_clear();
  long blocks = 0;
  while (quit_code_get() == kQuitRunning && ui_pending_key() == 0) {
    bool whole = true;
    // Each open file gets the same block; a short write on any one stops the test.
    for (FILE* f : t.files)
      if (f && std::fwrite(t.block.data(), 1, kBlock, f) != kBlock)
        whole = false;
    if (!whole)
      break;
    blocks++;
    // Each block is 1 MiB, so blocks per second is the rate shown; for example 50 blocks in 2.5 s
    // shows 20.000000.
    const double seconds = double(clock_mono_ns() - start) / 1e9;
    // Guards the division while no time has yet elapsed.
    if (seconds > 0) {
      std::snprintf(t.rate, sizeof t.rate, "%f MB/s", double(blocks) / seconds);
      draw_notice(t.rate);
    }
  }
}

void close_test_files(Throughput& t) {
  // Closes only the files that were opened, so it also serves after a failed open.
  for (int source : {kSourceInternal, kSourceExternal})
    if (t.files[source])
      filesys_fclose_w(source, t.files[source]);
  log_printf("files closed\n");
}

// ---- log viewer ---------------------------------------------------------------------

struct LogView {
  // The pixel y of the row being written; it moves up as the OSD scrolls.
  int y = 0;        // the row being written
  std::string row;  // its text so far
};

void clear_osd() { fillSquare(OsdRect{0, 0, ui_osd_width(), ui_osd_height()}, 0, 0); }

// Draws the row's text again, cut to the OSD's width.
void draw_log_row(const LogView& v) {
  const int columns = std::max(ui_osd_width() / osd_char_w(), 1);
  const std::string shown = v.row.substr(0, size_t(columns));
  // Clears the row's band first, because the row is drawn again as its text grows.
  fillSquare(OsdRect{0, v.y, ui_osd_width(), osd_font_h()}, 0, 0);
  OsdRect r{0, v.y, 0, 0};
  overlay_draw_text(&r, shown.c_str(), osd_text_length(shown.c_str()), kWhite);
}

// Scrolls until the row being written fits above the OSD's bottom.
void make_room(LogView& v) {
  // Stops at y 0 so an OSD shorter than one font height cannot loop forever.
  while (v.y + osd_font_h() > ui_osd_height() && v.y > 0) {
    osd_scroll(osd_font_h());
    v.y -= osd_font_h();
  }
}

void show_log_text(LogView& v, const char* text, size_t n) {
  for (size_t i = 0; i < n; i++) {
    if (text[i] != '\n') {
      v.row.push_back(text[i]);
      continue;
    }
    // A newline completes the row, and the next text starts one font height lower.
    make_room(v);
    draw_log_row(v);
    v.row.clear();
    v.y += osd_font_h();
  }
  // A partial row is drawn without advancing, so the next chunk goes on with the same row.
  if (!v.row.empty()) {
    make_room(v);
    draw_log_row(v);
  }
}

bool log_viewer_key() {
  const uint32_t key = dvr_wait_key(0);
  if (!key)
    return false;
  log_printf("%s k=%d\n", "diag_log_viewer", int(key));
  // Any key other than Back is logged and ignored.
  return (key & MENU_KEY_BACK) != 0;
}

int configured_text_size() {
  const ParamBlock* p = get_params();
  // Text size 0 when no parameter block is available.
  return p ? p->dvr_menu_text_size : 0;
}

}  // namespace

DiagRegisters& diag_registers() { return g_registers; }

void diagnostics_menu() {
  setup_run_titled_page("== Diagnostics Menu ==", kDiagRows, std::size(kDiagRows), false);
}

void throughput_test(int source) {
  // Source 2 asks for both storages.
  const bool want_int = source == 0 || source == 2, want_ext = source == 1 || source == 2;
  // Returns without a message if any requested storage is not mounted.
  if ((want_int && !filesys_is_mounted(kSourceInternal)) || (want_ext && !filesys_is_mounted(kSourceExternal)))
    return;
  draw_notice("Initializing...");
  log_printf("init throughput test source=%d\n", source);
  Throughput t;
  // If the external open fails, the internal file already opened is closed below.
  if ((want_int && !open_test_file(t, kSourceInternal)) || (want_ext && !open_test_file(t, kSourceExternal))) {
    erase_notice();
    close_test_files(t);
    return;
  }
  fill_block(t);
  write_blocks(t);
  // Frees the 1 MiB block before waiting for the closing key.
  std::vector<uint8_t>().swap(t.block);
  log_printf("throughput test done: %s\n", t.rate);
  // Keeps the final rate shown until a key or a quit.
  while (quit_code_get() == kQuitRunning && !dvr_wait_key(1)) {
  }
  log_printf("key pressed\n");
  erase_notice();
  // The files are closed last, so the unlinked files' space is freed only now.
  close_test_files(t);
}

void diag_log_viewer() {
  // Read before the font is switched to size 1 so it can be put back afterwards.
  const int text_size = configured_text_size();
  clear_osd();
  osd_set_cell_size(1);
  // Paired with log_mark(1) after the loop, bracketing the reads in between.
  log_mark(0);
  overlay_flip();
  LogView v;
  while (quit_code_get() == kQuitRunning) {
    if (log_viewer_key())
      break;
    // One byte more than the 80 read; show_log_text uses the count n and needs no terminator.
    char chunk[81];
    const size_t n = log_read(chunk, 80);
    if (n == 0) {
      // Sleeps 10 ms when no new log text is there, to avoid spinning.
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    show_log_text(v, chunk, n);
    overlay_flip();
  }
  osd_set_cell_size(text_size);
  clear_osd();
  overlay_flip();
  log_mark(1);
}

void diag_edid_modes_menu() {
  std::vector<std::string> rows;
  display_edid_load();
  {
    // Holds the lock only while copying rows, so the menu below runs unlocked.
    std::lock_guard<std::mutex> g(edid_lock());
    const EdidModeList& list = edid_mode_list();
    if (!list.valid) {
      // An invalid list is only logged; no menu is shown.
      log_printf("%s: no valid EDID\n", __func__);
      return;
    }
    for (const EdidMode& m : list.modes) {
      // The first mode with zero width or height ends the list.
      if (m.width == 0 || m.height == 0)
        break;
      char row[32];
      // Flag bit 0 marks interlaced; for example 1920, 1080, refresh 60 gives "1920x1080p60".
      std::snprintf(row, sizeof row, "%dx%d%c%d", m.width, m.height, (m.flags & 1) ? 'i' : 'p', m.refresh);
      rows.emplace_back(row);
    }
  }
  // The items point into rows, which must stay unchanged while the menu runs.
  std::vector<const char*> items{"Monitor EDID modes"};
  for (const std::string& r : rows)
    items.push_back(r.c_str());
  int cursor = 1;
  while (quit_code_get() == kQuitRunning) {
    const int r = show_menu(items.data(), int(items.size()), cursor);
    if (r <= 0)
      break;
    // Keeps the cursor on the row last chosen; choosing a row does nothing else.
    cursor = r;
  }
}

void diag_reload_program() {
  // Refused unless developer mode is set; the refusal is logged and shown.
  if (!developer_mode_set()) {
    log_printf("%s: %s refused: DeveloperMode is not set\n", __func__, kProgramOnInternal);
    message_box("DeveloperMode is not set");
    return;
  }
  if (install_program(kProgramOnInternal, __func__) != 0) {
    message_box("Failed to reload d7206");
    return;
  }
  log_printf("%s: %s installed\n", __func__, kProgramOnInternal);
  // Sets the exit code first, then signals the serial event descriptor so the process leaves.
  quit_code_set(kQuitExit);
  serial_eventfd_quit();
}
