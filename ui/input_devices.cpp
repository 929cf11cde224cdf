// The USB input devices: keyboard_scan reads the queued events of up to four
// event devices on every pass of the gpio thread and turns them into key
// posts, text for a running text entry and pointer positions.
#include "ui/input_devices.h"

#include <fcntl.h>
#include <linux/input.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

#include "core/dvr_status.h"
#include "core/log.h"
#include "core/param_store.h"
#include "core/soc.h"
#include "platform/dev.h"
#include "ui/osd_planes.h"
#include "ui/test_access.h"
#include "ui/text_entry.h"
#include "ui/ui_keys.h"
#include "ui/ui_state.h"

namespace {

// Device slots 0 to 3, opened as /dev/event0 to /dev/event3.
constexpr int kDevices = 4;
// Key repeat delay and period in milliseconds, given to EVIOCSREP.
constexpr int kRepeatDelayMs = 500, kRepeatPeriodMs = 100;
// A tap report within 50 ms of the previous one posts no click: reports at 0, 30 and 120 ms click
// at 0 and 120, since each report moves last_tap_us.
constexpr int64_t kTapSpacingUs = 50000;

// The OSD module's rectangular hardware cursor.
constexpr uint32_t kRegCursorCtl = 0x01C71C10, kRegCursorX = 0x01C71C88, kRegCursorY = 0x01C71C8C,
                   kRegCursorW = 0x01C71C90, kRegCursorH = 0x01C71C94;
constexpr uint32_t kCursorOn = 19;  // on, one-pixel-pair lines (the chip's RECTCUR word)
// The cursor starts at (100, 100) display pixels and is 9 pixels square.
constexpr int kCursorStart = 100, kCursorSize = 9;

// The touch screen's axis code whose report is a tap.
constexpr uint16_t kAbsTap = 50;

// fd -1 marks an empty slot; close and reset return the slot to these defaults.
struct InputDevice {
  int fd = -1;
  unsigned long ev_bits = 0;     // event types (EVIOCGBIT 0)
  input_absinfo range[2] = {};   // ABS_X, ABS_Y
  bool has_axis[2] = {};         // the device reports that axis
};

bool has(const InputDevice& d, int ev) { return (d.ev_bits >> ev) & 1; }
// A device counts as a keyboard when it reports auto-repeat, and as a pointer when it has relative
// axes or both absolute X and Y ranges read.
bool is_keyboard(const InputDevice& d) { return d.fd >= 0 && has(d, EV_REP); }
bool is_pointer(const InputDevice& d) {
  return d.fd >= 0 && (has(d, EV_REL) || (has(d, EV_ABS) && d.has_axis[0] && d.has_axis[1]));
}

// The atomics are read by the public getters; the plain fields are written by the scan and by
// input_devices_reset.
struct InputState {
  InputDevice dev[kDevices];
  std::atomic<uint32_t> modifiers{0};
  std::atomic<bool> keyboard_present{false};
  std::atomic<bool> pointer_present{false};
  std::atomic<int64_t> raw_x{0}, raw_y{0};  // display pixels (the hardware cursor's position)
  bool touch_moved = false;
  bool tapped = false;  // a code-50 report was seen (last_tap_us is its time)
  int64_t last_tap_us = 0;
};

InputState& state() {
  static InputState* s = new InputState;  // never destroyed: the gpio thread may poll at exit
  return *s;
}

// Keyboard and pointer presence from the open devices; bit 0x8 of the status word follows the keyboard.
void recompute_present(InputState& s) {
  bool keyboard = false, pointer = false;
  for (const InputDevice& d : s.dev) {
    keyboard = keyboard || is_keyboard(d);
    pointer = pointer || is_pointer(d);
  }
  const bool was = s.keyboard_present.exchange(keyboard);
  s.pointer_present.store(pointer);
  if (was != keyboard || keyboard != ((get_dvr_status() & kDvrKeyboard) != 0))
    set_dvr_status(keyboard ? kDvrKeyboard : 0, kDvrKeyboard, "keyboard_scan");
}

void log_capabilities(const char* path, unsigned long bits) {
  static const char* const kNames[] = {" (Synch Events)", " (Keys or Buttons)", " (Relative Axes)",
                                       " (Absolute Axes)", " (Miscellaneous)", " (LEDs)", " (Sounds)",
                                       " (Repeat)", " (Force Feedback)", " (Power Management)"};
  static const int kTypes[] = {EV_SYN, EV_KEY, EV_REL, EV_ABS, EV_MSC, EV_LED, EV_SND, EV_REP, EV_FF, EV_PWR};
  log_printf("%s: bits=%lx\n", path, bits);
  for (size_t i = 0; i < sizeof kTypes / sizeof kTypes[0]; i++)
    if ((bits >> kTypes[i]) & 1)
      log_printf("%s\n", kNames[i]);
}

// Sets the repeat to 500/100 ms, then reads it back; the logged values are 0 0 when the read
// fails.
void setup_keyboard(InputDevice& d) {
  unsigned int rep[2] = {kRepeatDelayMs, kRepeatPeriodMs};
  if (dev_ioctl(d.fd, EVIOCSREP, rep) != 0)
    log_printf("EVIOCSREP: %s\n", std::strerror(errno));
  rep[0] = rep[1] = 0;
  if (dev_ioctl(d.fd, EVIOCGREP, rep) != 0)
    log_printf("EVIOCGREP: %s\n", std::strerror(errno));
  log_printf("keyboard repeat %d %d\n", int(rep[0]), int(rep[1]));
}

void setup_absolute(InputDevice& d) {
  unsigned long abs_bits[2] = {};  // the kernel fills what ABS_CNT needs
  if (dev_ioctl(d.fd, EVIOCGBIT(EV_ABS, sizeof abs_bits), abs_bits) < 0) {
    log_printf("EVIOCGBIT: %s\n", std::strerror(errno));
    return;
  }
  log_printf("ABS bits %lx %lx\n", abs_bits[0], abs_bits[1]);
  static const char* const kFail[2] = {"EVIOCGABS ABS_X", "EVIOCGABS ABS_Y"};
  static const char* const kLine[2] = {"X: %d (%d %d %d %d)\n", "Y: %d (%d %d %d %d)\n"};
  // Only axes 0 and 1 are checked; an axis whose range cannot be read keeps has_axis false, so the
  // device is no pointer unless it has relative axes.
  for (int axis = 0; axis < 2; axis++) {
    if (!((abs_bits[0] >> axis) & 1))
      continue;
    input_absinfo& r = d.range[axis];
    if (dev_ioctl(d.fd, EVIOCGABS(axis), &r) != 0) {
      log_printf("%s: %s\n", kFail[axis], std::strerror(errno));
      continue;
    }
    d.has_axis[axis] = true;
    log_printf(kLine[axis], r.value, r.minimum, r.maximum, r.fuzz, r.flat);
  }
}

// A mouse: the hardware cursor on, at its start position.
void setup_mouse(InputState& s) {
  reg_write(kRegCursorCtl, kCursorOn);
  reg_write(kRegCursorX, kCursorStart);
  reg_write(kRegCursorY, kCursorStart);
  reg_write(kRegCursorW, kCursorSize);
  reg_write(kRegCursorH, kCursorSize);
  // The pointer is where the cursor is drawn.
  const int zoom = std::max(osd_zoom(), 1);
  s.raw_x.store(kCursorStart);
  s.raw_y.store(kCursorStart);
  ui_state().pointer_x.store(kCursorStart / zoom);
  ui_state().pointer_y.store(kCursorStart / zoom);
}

// Opens device i when it exists and learns what it is. False when it is not there.
bool open_device(InputState& s, int i) {
  InputDevice& d = s.dev[i];
  char path[] = "/dev/event0";
  // Index 10 is the digit, giving /dev/event0 to /dev/event3 for i 0 to 3.
  path[10] = char('0' + i);
  // The slot is reset first, so nothing of a device unplugged earlier survives.
  d = InputDevice{};
  d.fd = dev_open(path, O_RDWR | O_NONBLOCK);
  if (d.fd < 0)
    return false;
  if (dev_ioctl(d.fd, EVIOCGBIT(0, sizeof d.ev_bits), &d.ev_bits) < 0)
    log_printf("EVIOCGBIT: %s\n", std::strerror(errno));
  log_capabilities(path, d.ev_bits);
  if (has(d, EV_REP))
    setup_keyboard(d);
  if (has(d, EV_ABS))
    setup_absolute(d);
  if (has(d, EV_REL))
    setup_mouse(s);
  recompute_present(s);
  return true;
}

void close_device(InputState& s, int i) {
  dev_close(s.dev[i].fd);
  s.dev[i] = InputDevice{};
  recompute_present(s);
}

// Modifier keys: their own bit and the "either" bit of their kind.
struct Modifier {
  int code, other;
  uint32_t bit, other_bit, either;
};
constexpr Modifier kModifiers[] = {
    {KEY_LEFTCTRL, KEY_RIGHTCTRL, kModLeftCtrl, kModRightCtrl, kModCtrl},
    {KEY_RIGHTCTRL, KEY_LEFTCTRL, kModRightCtrl, kModLeftCtrl, kModCtrl},
    {KEY_LEFTSHIFT, KEY_RIGHTSHIFT, kModLeftShift, kModRightShift, kModShift},
    {KEY_RIGHTSHIFT, KEY_LEFTSHIFT, kModRightShift, kModLeftShift, kModShift},
    {KEY_LEFTALT, KEY_RIGHTALT, kModLeftAlt, kModRightAlt, kModAlt},
    {KEY_RIGHTALT, KEY_LEFTALT, kModRightAlt, kModLeftAlt, kModAlt},
};

const Modifier* modifier_of(int code) {
  for (const Modifier& m : kModifiers)
    if (m.code == code)
      return &m;
  return nullptr;
}

void modifier_press(InputState& s, const Modifier& m) { s.modifiers.fetch_or(m.bit | m.either); }

// The either bit stays only while the other side is still held: with both shifts down, releasing
// left keeps kModShift, and releasing right then clears it.
void modifier_release(InputState& s, const Modifier& m) {
  uint32_t mods = s.modifiers.load();
  mods &= ~m.bit;
  mods = (mods & m.other_bit) ? (mods | m.either) : (mods & ~m.either);
  s.modifiers.store(mods);
}

bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The UK layout's differences, AltGr's accented letters (as OSD font codes) included.
char uk_char(int code, char c, uint32_t mods) {
  if (mods & kModRightAlt) {
    static const char kFrom[] = "eEA`aoui";
    static const unsigned char kTo[] = {0x82, 0x90, 0x9D, 0x7C, 0xA0, 0xA2, 0xA3, 0xA1};
    // strchr also finds the terminator for c == 0, hence the check on c.
    if (const char* p = std::strchr(kFrom, c); p && c)
      return char(kTo[p - kFrom]);
    return c;
  }
  const bool shift = mods & kModShift;
  if (c == '"')
    return '@';
  if (c == '@')
    return '"';
  if (code == KEY_GRAVE && shift)
    return char(0xAA);
  if (code == KEY_3 && shift)
    return char(0x9C);
  if (code == KEY_BACKSLASH)
    return shift ? '~' : '#';
  return c;
}

// The text length of the entry's buffer (the mutex held).
int text_length(const TextEntryState& t) { return int(strnlen(t.buffer, sizeof t.buffer - 1)); }

// Editing keys that give no character. True when the key was one of them.
bool text_edit_key(TextEntryState& t, int code, uint32_t mods) {
  switch (code) {
  case KEY_BACKSPACE:
    keyboard_backspace();
    return true;
  case KEY_LEFT:
    if (t.cursor > 0)
      t.cursor--;
    break;
  case KEY_HOME:
    t.cursor = 0;
    break;
  case KEY_RIGHT:
    if (t.cursor < sizeof t.buffer - 1 && t.buffer[t.cursor] != '\0')
      t.cursor++;
    break;
  case KEY_END:
    t.cursor = uint8_t(text_length(t));
    break;
  case KEY_DELETE:
    if (mods & kModCtrl) {
      dvr_post_key(DVR_KEY_CLEAR_TEXT);
      return true;
    }
    if (t.cursor < sizeof t.buffer - 1 && t.buffer[t.cursor] != '\0')
      std::memmove(&t.buffer[t.cursor], &t.buffer[t.cursor + 1], sizeof t.buffer - 1u - t.cursor);
    break;
  default:
    return false;
  }
  dvr_post_key(DVR_KEY_TEXT_CHANGED);
  return true;
}

// A key while a text entry runs: true when the entry took it.
bool text_entry_key(InputState& s, int code) {
  const uint32_t mods = s.modifiers.load();
  char c = input_key_char(code, mods & kModShift);
  if (is_letter(c) && (mods & kModCapsLock))
    c = char(c ^ 0x20);
  TextEntryState& t = text_entry_state();
  std::lock_guard<std::mutex> g(t.lock);
  if (!t.active)
    return false;
  if (c != '\0') {
    const ParamBlock* p = get_params();
    // Layout 1 applies the UK differences.
    if (p && p->dvr_keyboard_layout == 1)
      c = uk_char(code, c, mods);
    keyboard_insert(c);
    return true;
  }
  return text_edit_key(t, code, mods);
}

// The key map: the DvrKeyCode a key posts (0 none).
uint32_t mapped_key(int code, uint32_t mods) {
  const bool ctrl = mods & kModCtrl, ctrl_shift = ctrl && (mods & kModShift);
  switch (code) {
  case KEY_ESC: case KEY_BACKSPACE: return MENU_KEY_BACK;
  case KEY_1: case KEY_F6: return KEYPAD_RESET_ENCODER_1;
  case KEY_2: return KEYPAD_RESET_ENCODER_2;
  case KEY_E: case KEY_F10: return DVR_KEY_EXTRA_OVERLAY;
  case KEY_R: return DVR_KEY_RECORD;
  case KEY_T: return DVR_KEY_TITLE_OVERLAY;
  case KEY_U: return ctrl_shift ? DVR_KEY_FIRMWARE_UPDATE : 0;
  case KEY_O: return DVR_KEY_OVERLAY_MENU;
  case KEY_P: return KEYPAD_PLAY_PAUSE;
  case KEY_ENTER: case KEY_SPACE: case KEY_F2: case KEY_KPENTER: return KEYPAD_MENU_OK;
  case KEY_A: return DVR_KEY_ADDTL_OVERLAY;
  case KEY_S: return KEYPAD_SNAPSHOT;
  case KEY_D: return ctrl_shift ? DVR_KEY_DIAG_MENU : KEYPAD_REW_BACK;
  case KEY_B: case KEY_LEFT: return KEYPAD_REW_BACK;
  case KEY_F: case KEY_RIGHT: return KEYPAD_FF_OK;
  case KEY_K: return DVR_KEY_ADVANCED_CFG;
  case KEY_C: return DVR_KEY_CODED_OVERLAY;
  case KEY_M: return KEYPAD_MUTE_TOGGLE;
  case KEY_F1: return ctrl ? DVR_KEY_F1 : 0;
  case KEY_F4: return DVR_KEY_OVERLAY_POSITION;
  case KEY_UP: return KEYPAD_UP;
  case KEY_DOWN: return KEYPAD_DOWN;
  case KEY_PAGEUP: return DVR_KEY_PAGE_UP;
  case KEY_PAGEDOWN: return DVR_KEY_PAGE_DOWN;
  default: return 0;
  }
}

void on_key(InputState& s, const input_event& ev) {
  const int code = ev.code;
  // Value 0 is a release, 1 a press and 2 a repeat; releases only update the modifiers.
  if (ev.value == 0) {
    if (const Modifier* m = modifier_of(code))
      modifier_release(s, *m);
    return;
  }
  // The mask filters by event value: a mask of 1 passes presses but drops repeats, since 2 & 1 is
  // 0.
  if (!(uint32_t(ev.value) & uint32_t(ui_layout().key_mask.load())))
    return;
  if (text_entry_key(s, code))
    return;
  if (const Modifier* m = modifier_of(code)) {
    modifier_press(s, *m);
    return;
  }
  // Mouse buttons act only on the press: right posts Back, left flags a click at the current
  // pointer.
  if (code == BTN_LEFT || code == BTN_RIGHT) {
    if (ev.value != 1)
      return;
    if (code == BTN_RIGHT) {
      dvr_post_key(MENU_KEY_BACK);
      return;
    }
    log_printf("mouse click %d,%d\n", ui_state().pointer_x.load(), ui_state().pointer_y.load());
    ui_state().pointer_click.store(true);
    dvr_post_key(DVR_KEY_MOUSE_EVENT);
    return;
  }
  if (uint32_t key = mapped_key(code, s.modifiers.load()))
    dvr_post_key(key);
}

// A mouse move: the raw position (display pixels) within the OSD, the pointer at raw / zoom.
void on_relative(InputState& s, const input_event& ev) {
  if (ev.code != REL_X && ev.code != REL_Y)
    return;
  const bool x = ev.code == REL_X;
  const int64_t zoom = std::max(osd_zoom(), 1);
  const int64_t limit = int64_t(x ? ui_osd_width() : ui_osd_height()) * zoom - 1;
  std::atomic<int64_t>& raw = x ? s.raw_x : s.raw_y;
  const int64_t pos = std::clamp<int64_t>(raw.load() + ev.value, 0, limit);
  raw.store(pos);
  (x ? ui_state().pointer_x : ui_state().pointer_y).store(int(pos / zoom));
  reg_write(x ? kRegCursorX : kRegCursorY, uint32_t(pos));
}

int64_t event_us(const input_event& ev) {
  return int64_t(ev.input_event_sec) * 1000000 + int64_t(ev.input_event_usec);
}

// A touch screen axis scaled to the OSD (an axis whose range is empty is ignored).
void on_axis(const InputDevice& d, const input_event& ev, InputState& s) {
  const int axis = ev.code;
  const input_absinfo& r = d.range[axis];
  if (!d.has_axis[axis] || r.maximum <= r.minimum)
    return;
  const int64_t size = axis == ABS_X ? ui_osd_width() : ui_osd_height();
  const int64_t span = int64_t(r.maximum) - r.minimum;
  const int64_t pos = std::clamp<int64_t>((int64_t(ev.value) - r.minimum) * size / span, 0, size - 1);
  (axis == ABS_X ? ui_state().pointer_x : ui_state().pointer_y).store(int(pos));
  s.touch_moved = true;
}

void on_absolute(InputState& s, const InputDevice& d, int index, const input_event& ev) {
  if (ev.code == ABS_X || ev.code == ABS_Y) {
    on_axis(d, ev, s);
  } else if (ev.code >= 40 && ev.code <= 47) {
    log_printf("slot %d = %d\n", ev.code, ev.value);
  } else if (ev.code == ABS_PRESSURE) {
    log_printf("%d: pressure %d\n", index, ev.value);
  } else if (ev.code == kAbsTap) {
    const int64_t t = event_us(ev);
    if (!s.tapped || t - s.last_tap_us > kTapSpacingUs) {
      log_printf("touch %d,%d %d %lld\n", ui_state().pointer_x.load(), ui_state().pointer_y.load(), ev.value,
                 static_cast<long long>(s.tapped ? t - s.last_tap_us : 0));
      ui_state().pointer_click.store(true);
      dvr_post_key(DVR_KEY_MOUSE_EVENT);
    }
    s.tapped = true;
    s.last_tap_us = t;
  }
}

void on_event(InputState& s, int index, const input_event& ev) {
  switch (ev.type) {
  case EV_KEY:
    on_key(s, ev);
    break;
  case EV_LED:
    // Caps Lock follows the keyboard's LED state, not the key press.
    if (ev.code == LED_CAPSL) {
      if (ev.value & 1)
        s.modifiers.fetch_or(kModCapsLock);
      else
        s.modifiers.fetch_and(~kModCapsLock);
    }
    break;
  case EV_REL:
    on_relative(s, ev);
    break;
  case EV_ABS:
    on_absolute(s, s.dev[index], index, ev);
    break;
  case EV_SYN:
    // A pointer-moved wake-up, without a click: only into an empty slot, so
    // that it never replaces a key (a tap's, or one the interface posted since).
    if (ev.code == SYN_REPORT && s.touch_moved) {
      dvr_post_key_if_idle(DVR_KEY_MOUSE_EVENT);
      s.touch_moved = false;
    }
    break;
  default:
    break;
  }
}

// Reads what device i has queued.
void read_device(InputState& s, int i) {
  for (;;) {
    input_event ev;
    const ssize_t n = dev_read(s.dev[i].fd, &ev, sizeof ev);
    if (n == ssize_t(sizeof ev)) {
      on_event(s, i, ev);
      continue;
    }
    if (n < 0 && errno == ENODEV) {
      close_device(s, i);
    } else if (n < 0 && errno != EAGAIN) {
      log_printf("/dev/event%d: %s\n", i, std::strerror(errno));
    }
    return;
  }
}

}  // namespace

// Each empty slot is tried on every pass, so a device plugged in later is found and read in the
// same pass.
void keyboard_scan() {
  InputState& s = state();
  for (int i = 0; i < kDevices; i++) {
    if (s.dev[i].fd < 0 && !open_device(s, i))
      continue;
    read_device(s, i);
  }
}

bool input_keyboard_present() { return state().keyboard_present.load(); }
bool input_pointer_present() { return state().pointer_present.load(); }
uint32_t input_modifiers() { return state().modifiers.load(); }
void input_toggle_caps_lock() { state().modifiers.fetch_xor(kModCapsLock); }

void input_pointer_raw(int* x, int* y) {
  *x = int(state().raw_x.load());
  *y = int(state().raw_y.load());
}

// The tables are indexed by Linux key code; codes outside 0 to 99 give 0.
char input_key_char(int code, bool shift) {
  // Linux key codes 0-99 on the US layout; 0 where a key gives no character.
  static const char kPlain[] = {
      0, 0, '1', '2', '3', '4', '5', '6', '7', '8', '9', '0', '-', '=', 0, 0,
      'q', 'w', 'e', 'r', 't', 'y', 'u', 'i', 'o', 'p', '[', ']', 0, 0,
      'a', 's', 'd', 'f', 'g', 'h', 'j', 'k', 'l', ';', '\'', '`', 0, '\\',
      'z', 'x', 'c', 'v', 'b', 'n', 'm', ',', '.', '/', 0, '*', 0, ' ',
      0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
      '7', '8', '9', '-', '4', '5', '6', '+', '1', '2', '3', '0', '.',
      0, 0, '\\', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, '/', 0};
  static const char kShifted[] = {
      0, 0, '!', '@', '#', '$', '%', '^', '&', '*', '(', ')', '_', '+', 0, 0,
      'Q', 'W', 'E', 'R', 'T', 'Y', 'U', 'I', 'O', 'P', '{', '}', 0, 0,
      'A', 'S', 'D', 'F', 'G', 'H', 'J', 'K', 'L', ':', '"', '~', 0, '|',
      'Z', 'X', 'C', 'V', 'B', 'N', 'M', '<', '>', '?', 0, '*', 0, ' ',
      0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
      '7', '8', '9', '-', '4', '5', '6', '+', '1', '2', '3', '0', '.',
      0, 0, '|', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, '/', 0};
  // Both tables must have exactly 100 entries, so any code below 100 indexes within them.
  static_assert(sizeof kPlain == 100 && sizeof kShifted == 100);
  if (code < 0 || code >= 100)
    return 0;
  return shift ? kShifted[code] : kPlain[code];
}

// Closes every open device and clears all input state; the cursor registers are left as they are.
void input_devices_reset() {
  InputState& s = state();
  for (int i = 0; i < kDevices; i++)
    if (s.dev[i].fd >= 0)
      dev_close(s.dev[i].fd);
  for (InputDevice& d : s.dev)
    d = InputDevice{};
  s.modifiers.store(0);
  s.keyboard_present.store(false);
  s.pointer_present.store(false);
  s.raw_x.store(0);
  s.raw_y.store(0);
  s.touch_moved = false;
  s.tapped = false;
  s.last_tap_us = 0;
}
