// The simulated USB input devices behind "/dev/event0" to "/dev/event3".
#include "platform/sim/input_sim.h"

#include <linux/input.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "platform/sim/board_root.h"
#include "platform/sim/board_settings.h"
#include "platform/clock.h"
#include "platform/dev.h"
#include "platform/sim/dev_sim.h"
#include "platform/regs.h"
#include "platform/sim/control.h"
#include "platform/sim/display_sim.h"

namespace {

constexpr size_t kQueueMax = 1024;  // events a reader may leave unread; later ones are dropped
constexpr int kTouchRange = 4095;
constexpr int64_t kTapSpacingUs = 60000;  // a finger taps no faster than this
constexpr uint32_t kRegWin0Mode = 0x01C71C08;

// Indexed by int(SimInputKind), so its order must match the enum's; kind_of and the not-plugged
// replies both rely on that.
const char* const kKindNames[] = {"keyboard", "mouse", "touch"};

std::string node_path(int node) { return "/dev/event" + std::to_string(node); }

int64_t now_us() { return clock_mono_ns() / 1000; }

// Bit n lands in byte n / 8 at position n % 8, the layout EVIOCGBIT returns; for n = 9 that is
// byte 1, mask 0x02.
void set_bit(uint8_t* bits, int n) { bits[n / 8] |= uint8_t(1u << (n % 8)); }

// One open file: its own queue of events.
struct Client {
  // Filled by queue() while this file is open and drained oldest first by pread; it never grows
  // past kQueueMax.
  std::deque<input_event> queue;
};

class InputDevice : public SimDevice {
public:
  explicit InputDevice(SimInputKind kind) : kind_(kind) {
    // Touch axes default to 0..kTouchRange and the tap code to 0..255; only X and Y can be changed
    // later, through set_abs.
    abs_[ABS_X] = {0, 0, kTouchRange, 0, 0, 0};
    abs_[ABS_Y] = {0, 0, kTouchRange, 0, 0, 0};
    abs_[kSimTouchTapCode] = {0, 0, 255, 0, 0, 0};
  }

  SimInputKind kind() const { return kind_; }

  // Returns the errno value itself rather than -1 once the device is pulled; otherwise each open
  // gets a fresh Client that this device owns until on_close.
  int on_open(DevFile& f) override {
    std::lock_guard<std::mutex> g(lock_);
    if (gone_)
      return ENODEV;
    auto* c = new Client;
    clients_.insert(c);
    f.priv = c;
    return 0;
  }

  // Removing the Client from clients_ before deleting it keeps queue() from pushing into freed
  // memory.
  void on_close(DevFile& f) override {
    std::lock_guard<std::mutex> g(lock_);
    auto* c = static_cast<Client*>(f.priv);
    clients_.erase(c);
    delete c;
    f.priv = nullptr;
  }

  ssize_t pread(DevFile& f, void* buf, size_t len, off_t) override {
    std::lock_guard<std::mutex> g(lock_);
    if (gone_) {
      errno = ENODEV;
      return -1;
    }
    // A buffer must hold at least one whole record; partial records are never handed out.
    if (len < sizeof(input_event)) {
      errno = EINVAL;
      return -1;
    }
    // Due key repeats are queued first, so a reader sees them without any new emit.
    queue_repeats(now_us());
    auto* c = static_cast<Client*>(f.priv);
    size_t n = 0;
    auto* out = static_cast<input_event*>(buf);
    // Copies as many whole queued records as fit: with 24-byte records a 50-byte buffer takes two,
    // and the rest stay queued.
    while (!c->queue.empty() && (n + 1) * sizeof(input_event) <= len) {
      std::memcpy(&out[n++], &c->queue.front(), sizeof(input_event));
      c->queue.pop_front();
    }
    if (n == 0) {
      errno = EAGAIN;
      return -1;
    }
    return ssize_t(n * sizeof(input_event));
  }

  // Writing an EV_LED event sets that LED (as the kernel's event device allows).
  ssize_t pwrite(DevFile&, const void* buf, size_t len, off_t) override {
    std::lock_guard<std::mutex> g(lock_);
    if (gone_) {
      errno = ENODEV;
      return -1;
    }
    if (len < sizeof(input_event)) {
      errno = EINVAL;
      return -1;
    }
    // Only whole records count; trailing bytes are ignored and left out of the returned length (50
    // bytes of 24-byte records returns 48). Any event other than the keyboard's Caps Lock LED is
    // accepted and has no effect.
    const size_t n = len / sizeof(input_event);
    for (size_t i = 0; i < n; i++) {
      input_event ev;
      std::memcpy(&ev, static_cast<const uint8_t*>(buf) + i * sizeof ev, sizeof ev);
      if (ev.type == EV_LED && ev.code == LED_CAPSL && kind_ == SimInputKind::kKeyboard)
        caps_led_ = ev.value != 0;
    }
    return ssize_t(n * sizeof(input_event));
  }

  short poll_events(DevFile& f) override {
    std::lock_guard<std::mutex> g(lock_);
    if (gone_)
      return POLLERR | POLLHUP;
    // Flushing due repeats here makes a file with a held key report POLLIN even when nothing else
    // was emitted.
    queue_repeats(now_us());
    return static_cast<Client*>(f.priv)->queue.empty() ? 0 : POLLIN;
  }

  int ioctl(DevFile&, unsigned long request, void* arg) override {
    std::lock_guard<std::mutex> g(lock_);
    if (gone_) {
      errno = ENODEV;
      return -1;
    }
    // arg is checked before the request type, so a null argument gives EFAULT even for an unknown
    // request.
    if (arg == nullptr) {
      errno = EFAULT;
      return -1;
    }
    if (_IOC_TYPE(request) != 'E') {
      errno = ENOTTY;
      return -1;
    }
    const unsigned nr = _IOC_NR(request), size = _IOC_SIZE(request);
    // EVIOCGBIT(ev, len) encodes 0x20 + ev in the number and the buffer length in the size field;
    // ev 0 asks which event types exist.
    if (_IOC_DIR(request) == _IOC_READ && nr >= 0x20 && nr < 0x20 + EV_CNT)
      return get_bits(nr - 0x20, arg, size);
    // EVIOCGABS(axis) uses number 0x40 + axis; the record size is fixed, so size is not passed on.
    if (_IOC_DIR(request) == _IOC_READ && nr >= 0x40 && nr < 0x40 + ABS_CNT)
      return get_abs(int(nr - 0x40), arg);
    if (request == EVIOCGREP || request == EVIOCSREP)
      return repeat_request(request, static_cast<unsigned int*>(arg));
    // EVIOCGNAME carries the caller's buffer length in its size field.
    if (_IOC_DIR(request) == _IOC_READ && nr == 0x06)
      return get_name(arg, size);
    if (request == EVIOCGVERSION) {
      *static_cast<int*>(arg) = EV_VERSION;
      return 0;
    }
    errno = EINVAL;
    return -1;
  }

  void dev_numbers(unsigned& major, unsigned& minor) override {
    major = 13;
    // Linux event devices use major 13 with minors from 64, so node 2 reports 13:66.
    minor = 64 + node;
  }

  // Queues an event on every open file.
  void emit(uint16_t type, uint16_t code, int32_t value, int64_t at_us) {
    {
      std::lock_guard<std::mutex> g(lock_);
      if (gone_)
        return;
      // Repeats due before this event are queued first so stamps stay in order, and key_changed
      // runs after queue so a Caps Lock LED event follows its key event.
      queue_repeats(at_us);
      queue(type, code, value, at_us);
      if (type == EV_KEY)
        key_changed(code, value, at_us);
    }
    notify();
  }

  void pull() {
    {
      std::lock_guard<std::mutex> g(lock_);
      // Only marks the device: from here every read, write, poll and request on its open files
      // fails; removing the node and the state slot is pull_node's work.
      gone_ = true;
    }
    notify();
  }

  // Only the touch screen's X and Y ranges can change; ctl_touch reads them back through abs() at
  // each tap.
  int set_abs(int axis, int32_t min, int32_t max) {
    std::lock_guard<std::mutex> g(lock_);
    if (kind_ != SimInputKind::kTouch || (axis != ABS_X && axis != ABS_Y))
      return -1;
    abs_[axis].minimum = min;
    abs_[axis].maximum = max;
    return 0;
  }
  input_absinfo abs(int axis) {
    std::lock_guard<std::mutex> g(lock_);
    return abs_[axis];
  }
  void repeat(int* delay, int* period) {
    std::lock_guard<std::mutex> g(lock_);
    *delay = int(rep_[0]);
    *period = int(rep_[1]);
  }
  bool caps_led() {
    std::lock_guard<std::mutex> g(lock_);
    return caps_led_;
  }

  int node = 0;

private:
  void queue(uint16_t type, uint16_t code, int32_t value, int64_t at_us) {
    input_event ev{};
    // The microsecond stamp splits into seconds and remainder: 1234567 becomes 1 s and 234567 us.
    ev.input_event_sec = decltype(ev.input_event_sec)(at_us / 1000000);
    ev.input_event_usec = decltype(ev.input_event_usec)(at_us % 1000000);
    ev.type = type;
    ev.code = code;
    ev.value = value;
    // Each file open now gets a copy; a file already holding kQueueMax events loses this one while
    // other files still receive it.
    for (Client* c : clients_)
      if (c->queue.size() < kQueueMax)
        c->queue.push_back(ev);
  }

  // A pressed key starts repeating (the keyboard's last pressed key only);
  // its release, or another key's press, ends that. Caps Lock toggles its LED.
  void key_changed(uint16_t code, int32_t value, int64_t at_us) {
    if (kind_ != SimInputKind::kKeyboard)
      return;
    if (value == 1) {
      held_ = code;
      // With the default 250 ms delay the first repeat falls 250000 us after the press.
      next_repeat_us_ = at_us + int64_t(rep_[0]) * 1000;
      if (code == KEY_CAPSLOCK) {
        caps_led_ = !caps_led_;
        queue(EV_LED, LED_CAPSL, caps_led_ ? 1 : 0, at_us);
      }
    } else if (value == 0 && code == held_) {
      // Only the held key's release stops repeating; releasing any other key leaves it running.
      held_ = -1;
    }
  }

  // The repeats of the held key that fell due up to now, each stamped with
  // its own time (what a reader leaves unread beyond its queue is dropped).
  void queue_repeats(int64_t now) {
    // A zero period would never advance next_repeat_us_, so it turns repeating off instead of
    // looping.
    if (held_ < 0 || rep_[1] == 0)
      return;
    const int64_t period = int64_t(rep_[1]) * 1000;
    // Catches up on every repeat due: a key pressed at 0 with 250/33 ms and read at 320000 us
    // yields repeats stamped 250000, 283000 and 316000, each with its own SYN_REPORT.
    while (next_repeat_us_ <= now) {
      queue(EV_KEY, uint16_t(held_), 2, next_repeat_us_);
      queue(EV_SYN, SYN_REPORT, 0, next_repeat_us_);
      next_repeat_us_ += period;
    }
  }

  // Zero-fills the caller's whole buffer, then copies the smaller of the bitmap and the buffer;
  // the count copied is the result (a 5-byte bitmap into a 4-byte buffer gives 4).
  int copy_bits(const uint8_t* bits, size_t nbytes, void* arg, unsigned size) {
    const size_t n = std::min<size_t>(nbytes, size);
    std::memset(arg, 0, size);
    std::memcpy(arg, bits, n);
    return int(n);
  }

  int get_bits(unsigned ev, void* arg, unsigned size) {
    uint8_t bits[KEY_CNT / 8] = {};
    switch (ev) {
    case 0:
      set_bit(bits, EV_SYN);
      set_bit(bits, EV_KEY);
      if (kind_ == SimInputKind::kKeyboard) {
        set_bit(bits, EV_MSC);
        set_bit(bits, EV_LED);
        set_bit(bits, EV_REP);
      } else if (kind_ == SimInputKind::kMouse) {
        set_bit(bits, EV_REL);
        set_bit(bits, EV_MSC);
      } else {
        set_bit(bits, EV_ABS);
      }
      // Every kind reports SYN and KEY; the other types depend on the kind.
      return copy_bits(bits, EV_CNT / 8 + 1, arg, size);
    case EV_KEY:
      // The keyboard claims every key code from 1 through KEY_MICMUTE; the mouse three buttons;
      // the touch screen BTN_TOUCH.
      if (kind_ == SimInputKind::kKeyboard)
        for (int k = 1; k <= KEY_MICMUTE && k < KEY_CNT; k++)
          set_bit(bits, k);
      else if (kind_ == SimInputKind::kMouse)
        for (int k : {BTN_LEFT, BTN_RIGHT, BTN_MIDDLE})
          set_bit(bits, k);
      else
        set_bit(bits, BTN_TOUCH);
      return copy_bits(bits, KEY_CNT / 8, arg, size);
    case EV_REL:
      if (kind_ == SimInputKind::kMouse)
        for (int k : {REL_X, REL_Y, REL_WHEEL})
          set_bit(bits, k);
      return copy_bits(bits, REL_CNT / 8 + 1, arg, size);
    case EV_ABS:
      if (kind_ == SimInputKind::kTouch)
        for (int k : {ABS_X, ABS_Y, int(kSimTouchTapCode)})
          set_bit(bits, k);
      return copy_bits(bits, ABS_CNT / 8, arg, size);
    case EV_LED:
      if (kind_ == SimInputKind::kKeyboard)
        for (int k : {LED_NUML, LED_CAPSL, LED_SCROLLL})
          set_bit(bits, k);
      return copy_bits(bits, LED_CNT / 8, arg, size);
    default:
      // Unknown event types answer with an all-zero buffer and a count of 0.
      return copy_bits(bits, 0, arg, size);
    }
  }

  int get_abs(int axis, void* arg) {
    // Only the touch screen answers, and only for X, Y and the tap code.
    if (kind_ != SimInputKind::kTouch || (axis != ABS_X && axis != ABS_Y && axis != kSimTouchTapCode)) {
      errno = EINVAL;
      return -1;
    }
    std::memcpy(arg, &abs_[axis], sizeof(input_absinfo));
    return 0;
  }

  // Values are milliseconds: key_changed and queue_repeats multiply them by 1000. Only the
  // keyboard accepts these requests.
  int repeat_request(unsigned long request, unsigned int* rep) {
    if (kind_ != SimInputKind::kKeyboard) {
      errno = EINVAL;
      return -1;
    }
    if (request == EVIOCGREP) {
      rep[0] = rep_[0];
      rep[1] = rep_[1];
    } else {
      rep_[0] = rep[0];
      rep_[1] = rep[1];
    }
    return 0;
  }

  int get_name(void* arg, unsigned size) {
    static const char* const kNames[] = {"Simulated USB Keyboard", "Simulated USB Mouse", "Simulated Touchscreen"};
    const char* name = kNames[int(kind_)];
    // Copies at most size bytes and ends with a NUL inside them: size 8 gives the first seven
    // characters and returns 8; size 0 copies nothing and returns 0.
    const size_t n = std::min<size_t>(std::strlen(name) + 1, size);
    std::memcpy(arg, name, n);
    if (n > 0)
      static_cast<char*>(arg)[n - 1] = '\0';
    return int(n);
  }

  const SimInputKind kind_;
  std::mutex lock_;
  std::set<Client*> clients_;
  // Set only by pull and never cleared; plugging the same kind again makes a new InputDevice.
  bool gone_ = false;
  // Indexed by axis code; only ABS_X, ABS_Y and kSimTouchTapCode are given ranges.
  input_absinfo abs_[ABS_CNT] = {};
  unsigned int rep_[2] = {250, 33};  // the kernel's defaults until EVIOCSREP
  // The key code whose repeats are due, or -1 when none is held.
  int held_ = -1;
  // Monotonic microsecond stamp of the next repeat of held_.
  int64_t next_repeat_us_ = 0;
  bool caps_led_ = false;
};

struct InputSimState {
  std::mutex lock;
  // Slot n is the device behind /dev/eventn; an empty slot is a free node.
  std::shared_ptr<InputDevice> nodes[kSimInputNodes];
  std::string loaded_root;
  // Stamp of the last touch tap, for kTapSpacingUs; cleared when the board root changes.
  int64_t last_tap_us = 0;
};

InputSimState& state() {
  static InputSimState* s = new InputSimState;  // never destroyed: the control thread may use it at exit
  return *s;
}

std::shared_ptr<InputDevice> find(SimInputKind kind) {
  auto& s = state();
  std::lock_guard<std::mutex> g(s.lock);
  for (auto& d : s.nodes)
    if (d && d->kind() == kind)
      return d;
  return nullptr;
}

// Called with s.lock held. The path is unregistered only while it still maps to this device, so a
// path registered to something else is left alone.
void pull_node(InputSimState& s, int node) {
  if (!s.nodes[node])
    return;
  s.nodes[node]->pull();
  if (dev_lookup(node_path(node)) == s.nodes[node])
    dev_unregister(node_path(node));
  s.nodes[node].reset();
}

// Matches the exact word, so callers trim surrounding spaces first.
bool kind_of(const std::string& word, SimInputKind& kind) {
  for (int k = 0; k < 3; k++)
    if (word == kKindNames[k]) {
      kind = SimInputKind(k);
      return true;
    }
  return false;
}

// The Linux key names the controls take (the keyboard's keys and the mouse buttons).
struct KeyName {
  const char* name;
  int code;
};
const KeyName kKeyNames[] = {
    {"ESC", KEY_ESC}, {"1", KEY_1}, {"2", KEY_2}, {"3", KEY_3}, {"4", KEY_4}, {"5", KEY_5}, {"6", KEY_6},
    {"7", KEY_7}, {"8", KEY_8}, {"9", KEY_9}, {"0", KEY_0}, {"MINUS", KEY_MINUS}, {"EQUAL", KEY_EQUAL},
    {"BACKSPACE", KEY_BACKSPACE}, {"TAB", KEY_TAB}, {"Q", KEY_Q}, {"W", KEY_W}, {"E", KEY_E}, {"R", KEY_R},
    {"T", KEY_T}, {"Y", KEY_Y}, {"U", KEY_U}, {"I", KEY_I}, {"O", KEY_O}, {"P", KEY_P},
    {"LEFTBRACE", KEY_LEFTBRACE}, {"RIGHTBRACE", KEY_RIGHTBRACE}, {"ENTER", KEY_ENTER},
    {"LEFTCTRL", KEY_LEFTCTRL}, {"A", KEY_A}, {"S", KEY_S}, {"D", KEY_D}, {"F", KEY_F}, {"G", KEY_G},
    {"H", KEY_H}, {"J", KEY_J}, {"K", KEY_K}, {"L", KEY_L}, {"SEMICOLON", KEY_SEMICOLON},
    {"APOSTROPHE", KEY_APOSTROPHE}, {"GRAVE", KEY_GRAVE}, {"LEFTSHIFT", KEY_LEFTSHIFT},
    {"BACKSLASH", KEY_BACKSLASH}, {"Z", KEY_Z}, {"X", KEY_X}, {"C", KEY_C}, {"V", KEY_V}, {"B", KEY_B},
    {"N", KEY_N}, {"M", KEY_M}, {"COMMA", KEY_COMMA}, {"DOT", KEY_DOT}, {"SLASH", KEY_SLASH},
    {"RIGHTSHIFT", KEY_RIGHTSHIFT}, {"KPASTERISK", KEY_KPASTERISK}, {"LEFTALT", KEY_LEFTALT},
    {"SPACE", KEY_SPACE}, {"CAPSLOCK", KEY_CAPSLOCK}, {"F1", KEY_F1}, {"F2", KEY_F2}, {"F3", KEY_F3},
    {"F4", KEY_F4}, {"F5", KEY_F5}, {"F6", KEY_F6}, {"F7", KEY_F7}, {"F8", KEY_F8}, {"F9", KEY_F9},
    {"F10", KEY_F10}, {"NUMLOCK", KEY_NUMLOCK}, {"SCROLLLOCK", KEY_SCROLLLOCK}, {"KP7", KEY_KP7},
    {"KP8", KEY_KP8}, {"KP9", KEY_KP9}, {"KPMINUS", KEY_KPMINUS}, {"KP4", KEY_KP4}, {"KP5", KEY_KP5},
    {"KP6", KEY_KP6}, {"KPPLUS", KEY_KPPLUS}, {"KP1", KEY_KP1}, {"KP2", KEY_KP2}, {"KP3", KEY_KP3},
    {"KP0", KEY_KP0}, {"KPDOT", KEY_KPDOT}, {"102ND", KEY_102ND}, {"F11", KEY_F11}, {"F12", KEY_F12},
    {"KPENTER", KEY_KPENTER}, {"RIGHTCTRL", KEY_RIGHTCTRL}, {"KPSLASH", KEY_KPSLASH}, {"SYSRQ", KEY_SYSRQ},
    {"RIGHTALT", KEY_RIGHTALT}, {"HOME", KEY_HOME}, {"UP", KEY_UP}, {"PAGEUP", KEY_PAGEUP},
    {"LEFT", KEY_LEFT}, {"RIGHT", KEY_RIGHT}, {"END", KEY_END}, {"DOWN", KEY_DOWN},
    {"PAGEDOWN", KEY_PAGEDOWN}, {"INSERT", KEY_INSERT}, {"DELETE", KEY_DELETE},
    {"BTN_LEFT", BTN_LEFT}, {"BTN_RIGHT", BTN_RIGHT}, {"BTN_MIDDLE", BTN_MIDDLE},
};

// The US layout's key for a character, and whether it needs shift.
bool key_for_char(char ch, int& code, bool& shift) {
  // A character's position in kPlain or kShifted is its index into kCodes: '!' is at 0 in
  // kShifted, so it is KEY_1 with shift.
  static const char kPlain[] = "1234567890-=qwertyuiop[]asdfghjkl;'`\\zxcvbnm,./ ";
  static const char kShifted[] = "!@#$%^&*()_+QWERTYUIOP{}ASDFGHJKL:\"~|ZXCVBNM<>?";
  static const int kCodes[] = {
      KEY_1, KEY_2, KEY_3, KEY_4, KEY_5, KEY_6, KEY_7, KEY_8, KEY_9, KEY_0, KEY_MINUS, KEY_EQUAL,
      KEY_Q, KEY_W, KEY_E, KEY_R, KEY_T, KEY_Y, KEY_U, KEY_I, KEY_O, KEY_P, KEY_LEFTBRACE, KEY_RIGHTBRACE,
      KEY_A, KEY_S, KEY_D, KEY_F, KEY_G, KEY_H, KEY_J, KEY_K, KEY_L, KEY_SEMICOLON, KEY_APOSTROPHE, KEY_GRAVE,
      KEY_BACKSLASH, KEY_Z, KEY_X, KEY_C, KEY_V, KEY_B, KEY_N, KEY_M, KEY_COMMA, KEY_DOT, KEY_SLASH, KEY_SPACE};
  static_assert(sizeof kPlain - 1 == sizeof kCodes / sizeof kCodes[0]);
  // kShifted has one character fewer than kPlain: the space, last in kPlain, has no shifted form.
  static_assert(sizeof kShifted == sizeof kPlain - 1);
  // strchr finds the terminating NUL of kPlain, which would index one past kCodes, so NUL is
  // rejected first.
  if (ch == '\0')
    return false;
  if (const char* p = std::strchr(kPlain, ch)) {
    code = kCodes[p - kPlain];
    shift = false;
    return true;
  }
  if (const char* p = std::strchr(kShifted, ch)) {
    code = kCodes[p - kShifted];
    shift = true;
    return true;
  }
  return false;
}

// A signed decimal number of the controls (at most nine digits).
bool parse_signed(const std::string& w, int lo, int hi, int& out) {
  // The sign is stripped before sim_control_number sees the digits and put back after: -250 parses
  // as 250, becomes -250, then meets the lo..hi check.
  std::string why;
  const bool neg = !w.empty() && w[0] == '-';
  int v = 0;
  if (sim_control_number(neg ? w.substr(1) : w, 0, 999999999, v, why) != 0)
    return false;
  v = neg ? -v : v;
  if (v < lo || v > hi)
    return false;
  out = v;
  return true;
}

// A key press, hold or release on the keyboard (mouse buttons on the mouse).
void key_event(InputDevice& d, int code, int value) {
  // The event and its SYN_REPORT share one stamp, so a reader sees them as one report.
  const int64_t t = now_us();
  d.emit(EV_KEY, uint16_t(code), value, t);
  d.emit(EV_SYN, SYN_REPORT, 0, t);
}

std::shared_ptr<InputDevice> plugged(SimInputKind kind, std::string& reply) {
  auto d = find(kind);
  if (!d)
    reply = std::string("no ") + kKindNames[int(kind)] + " is plugged";
  return d;
}

int ctl_usb_input(const std::vector<std::string>& w, std::string& reply) {
  SimInputKind kind;
  // Needs exactly three words; kind_of rejects any other kind name.
  if (w.size() != 3 || (w[1] != "plug" && w[1] != "unplug") || !kind_of(w[2], kind)) {
    reply = "usage: usb-input plug|unplug keyboard|mouse|touch";
    return -1;
  }
  if (w[1] == "unplug") {
    if (sim_input_unplug(kind) != 0) {
      reply = "no " + w[2] + " is plugged";
      return -1;
    }
    return 0;
  }
  const int node = sim_input_plug(kind);
  if (node < 0) {
    // sim_input_plug gives -1 both for a duplicate and for no free node; asking for the kind's
    // node tells the two apart.
    reply = sim_input_node(kind) >= 0 ? "a " + w[2] + " is plugged already" : "every input node is taken";
    return -1;
  }
  reply = node_path(node);
  return 0;
}

int ctl_kbd(const std::vector<std::string>& w, std::string& reply) {
  const int code = w.size() == 3 ? sim_input_key_code(w[2]) : -1;
  if (code < 0 || (w[1] != "press" && w[1] != "hold" && w[1] != "release")) {
    reply = "usage: kbd press|hold|release KEY (a Linux key name, e.g. KEY_A or ENTER)";
    return -1;
  }
  // Codes at or above BTN_MISC are buttons and go to the mouse, the rest to the keyboard.
  auto d = plugged(code >= BTN_MISC ? SimInputKind::kMouse : SimInputKind::kKeyboard, reply);
  if (!d)
    return -1;
  // press sends down then up, hold only down, release only up.
  if (w[1] != "release")
    key_event(*d, code, 1);
  if (w[1] != "hold")
    key_event(*d, code, 0);
  return 0;
}

int ctl_type(const std::vector<std::string>& w, std::string& reply) {
  std::string text;
  for (size_t i = 1; i < w.size(); i++)
    text += (i > 1 ? " " : "") + w[i];
  if (text.empty()) {
    reply = "usage: type TEXT";
    return -1;
  }
  // Every character is checked before any event is sent, so text with one untypable character
  // types nothing.
  for (char ch : text) {
    int code = 0;
    bool shift = false;
    if (!key_for_char(ch, code, shift)) {
      reply = "no key types \"" + std::string(1, ch) + "\" on the US layout";
      return -1;
    }
  }
  auto d = plugged(SimInputKind::kKeyboard, reply);
  if (!d)
    return -1;
  // A shifted character gets its own LEFTSHIFT press and release, so shift is not kept down across
  // a run of them.
  for (char ch : text) {
    int code = 0;
    bool shift = false;
    key_for_char(ch, code, shift);
    if (shift)
      key_event(*d, KEY_LEFTSHIFT, 1);
    key_event(*d, code, 1);
    key_event(*d, code, 0);
    if (shift)
      key_event(*d, KEY_LEFTSHIFT, 0);
  }
  return 0;
}

// The OSD's zoom and size as the video output shows it now.
void osd_geometry(int& zoom, int& width, int& height) {
  // Bit 0x100 of the register gives zoom 2. Sizes outside 1..640 and 1..480 fall back to 640 and
  // 480: active 1280x960 gives 640x480 at zoom 2, and the same limits at zoom 1.
  zoom = (regs_read(kRegWin0Mode) & 0x100) ? 2 : 1;
  const SimDisplayStatus st = sim_display_status();
  width = st.active_width / zoom;
  height = st.active_height / zoom;
  if (width <= 0 || width > 640)
    width = 640;
  if (height <= 0 || height > 480)
    height = 480;
}

void mouse_move(InputDevice& d, int dx, int dy) {
  const int64_t t = now_us();
  d.emit(EV_REL, REL_X, dx, t);
  d.emit(EV_REL, REL_Y, dy, t);
  d.emit(EV_SYN, SYN_REPORT, 0, t);
}

int ctl_mouse(const std::vector<std::string>& w, std::string& reply) {
  int a = 0, b = 0;
  // Moves take signed offsets; click coordinates must be non-negative.
  const bool move = w.size() == 4 && w[1] == "move" && parse_signed(w[2], -100000, 100000, a) &&
                    parse_signed(w[3], -100000, 100000, b);
  const bool click = w.size() >= 2 && w[1] == "click" &&
                     (w.size() == 2 || (w.size() == 4 && parse_signed(w[2], 0, 100000, a) &&
                                        parse_signed(w[3], 0, 100000, b)));
  if (!move && !click) {
    reply = "usage: mouse move DX DY | mouse click [X Y] (OSD pixels)";
    return -1;
  }
  auto d = plugged(SimInputKind::kMouse, reply);
  if (!d)
    return -1;
  if (move) {
    mouse_move(*d, a, b);
    return 0;
  }
  if (w.size() == 4) {
    // To the top left corner first (the pointer stops there), then to the spot.
    int zoom = 1, width = 640, height = 480;
    osd_geometry(zoom, width, height);
    // The second move counts from the corner, scaled by zoom: OSD pixel 10, 20 at zoom 2 moves 20,
    // 40.
    mouse_move(*d, -100000, -100000);
    mouse_move(*d, a * zoom, b * zoom);
  }
  key_event(*d, BTN_LEFT, 1);
  key_event(*d, BTN_LEFT, 0);
  return 0;
}

int ctl_touch(const std::vector<std::string>& w, std::string& reply) {
  int x = 0, y = 0;
  if (w.size() != 4 || w[1] != "tap" || !parse_signed(w[2], 0, 100000, x) || !parse_signed(w[3], 0, 100000, y)) {
    reply = "usage: touch tap X Y (OSD pixels)";
    return -1;
  }
  auto d = plugged(SimInputKind::kTouch, reply);
  if (!d)
    return -1;
  int zoom = 1, width = 640, height = 480;
  osd_geometry(zoom, width, height);
  // The value whose scaled position is the pixel: the smallest v with
  // (v - min) * size / (max - min) >= pixel.
  const auto value = [](const input_absinfo& r, int pixel, int size) {
    const int64_t span = int64_t(r.maximum) - r.minimum;
    // An empty or reversed range sends its minimum for every pixel.
    if (span <= 0)
      return r.minimum;
    // Rounds up: range 0..4095 and pixel 320 of 640 give (320 * 4095 + 639) / 640 = 2048, which
    // maps back to 320.07, while 2047 would give 319.9.
    return int32_t(r.minimum + (int64_t(pixel) * span + size - 1) / size);
  };
  // A finger taps no faster than every 60 ms: a second tap waits for it.
  int64_t t = now_us();
  {
    auto& s = state();
    std::lock_guard<std::mutex> g(s.lock);
    const int64_t earliest = s.last_tap_us + kTapSpacingUs;
    // Waits until the earliest allowed stamp, converted to nanoseconds: a last tap at 1000000 us
    // and now 1030000 sends this tap at 1060000. The wait holds s.lock, so taps from other threads
    // queue behind it.
    if (t < earliest) {
      clock_sleep_until_ns(earliest * 1000);
      t = now_us();
    }
    s.last_tap_us = t;
  }
  // Each axis is scaled against the OSD size, not the display's, and sent before the tap code and
  // SYN_REPORT, all with one stamp.
  d->emit(EV_ABS, ABS_X, value(d->abs(ABS_X), x, width), t);
  d->emit(EV_ABS, ABS_Y, value(d->abs(ABS_Y), y, height), t);
  d->emit(EV_ABS, kSimTouchTapCode, 1, t);
  d->emit(EV_SYN, SYN_REPORT, 0, t);
  return 0;
}

}  // namespace

void sim_input_install() {
  auto& s = state();
  {
    std::lock_guard<std::mutex> g(s.lock);
    // Same root: every plugged device is kept, and only nodes whose path no longer maps to their
    // device are registered again.
    if (s.loaded_root == board_root()) {
      for (int n = 0; n < kSimInputNodes; n++)
        if (s.nodes[n] && dev_lookup(node_path(n)) != s.nodes[n])
          dev_register(node_path(n), s.nodes[n]);
      return;
    }
    // A new root pulls every device, so its open files fail with ENODEV, before the new list is
    // plugged.
    for (int n = 0; n < kSimInputNodes; n++)
      pull_node(s, n);
    s.loaded_root = board_root();
    s.last_tap_us = 0;
  }
  // Parsed after the lock is released because sim_input_plug takes s.lock itself, and one thread
  // cannot lock a std::mutex twice.
  const std::string list = board_setting("usb_input", "none");
  size_t i = 0;
  // Using <= lets the word after the last comma, or the only word, be handled; i = comma + 1 then
  // passes the end. keyboard, mouse yields keyboard and mouse; none and unknown words plug
  // nothing.
  while (i <= list.size()) {
    size_t comma = list.find(',', i);
    if (comma == std::string::npos)
      comma = list.size();
    std::string word = list.substr(i, comma - i);
    word.erase(0, word.find_first_not_of(" \t"));
    word.erase(word.find_last_not_of(" \t") + 1);
    SimInputKind kind;
    if (kind_of(word, kind))
      sim_input_plug(kind);
    i = comma + 1;
  }
}

int sim_input_plug(SimInputKind kind) {
  auto& s = state();
  std::lock_guard<std::mutex> g(s.lock);
  int free_node = -1;
  // Scanning downward leaves free_node at the lowest free slot: with nodes 0 and 2 taken it ends
  // at 1. A device of the same kind in any slot returns -1.
  for (int n = kSimInputNodes - 1; n >= 0; n--) {
    if (s.nodes[n] && s.nodes[n]->kind() == kind)
      return -1;
    if (!s.nodes[n])
      free_node = n;
  }
  if (free_node < 0)
    return -1;
  auto d = std::make_shared<InputDevice>(kind);
  // node is set before registering, so dev_numbers reports the right minor from the start.
  d->node = free_node;
  s.nodes[free_node] = d;
  dev_register(node_path(free_node), d);
  return free_node;
}

int sim_input_unplug(SimInputKind kind) {
  auto& s = state();
  std::lock_guard<std::mutex> g(s.lock);
  // Each kind occupies at most one node, so the first match is the only one.
  for (int n = 0; n < kSimInputNodes; n++)
    if (s.nodes[n] && s.nodes[n]->kind() == kind) {
      pull_node(s, n);
      return 0;
    }
  return -1;
}

int sim_input_node(SimInputKind kind) {
  auto d = find(kind);
  return d ? d->node : -1;
}

int sim_input_emit(SimInputKind kind, uint16_t type, uint16_t code, int32_t value) {
  return sim_input_emit_at(kind, type, code, value, now_us());
}

int sim_input_emit_at(SimInputKind kind, uint16_t type, uint16_t code, int32_t value, int64_t mono_us) {
  auto d = find(kind);
  if (!d)
    return -1;
  d->emit(type, code, value, mono_us);
  return 0;
}

int sim_input_set_abs_range(int axis, int32_t min, int32_t max) {
  auto d = find(SimInputKind::kTouch);
  return d ? d->set_abs(axis, min, max) : -1;
}

// Both outputs stay -1 when no keyboard is plugged.
void sim_input_repeat(int* delay_ms, int* period_ms) {
  *delay_ms = *period_ms = -1;
  if (auto d = find(SimInputKind::kKeyboard))
    d->repeat(delay_ms, period_ms);
}

bool sim_input_caps_led() {
  auto d = find(SimInputKind::kKeyboard);
  return d && d->caps_led();
}

int sim_input_key_code(const std::string& name) {
  // Only ASCII a-z are raised and KEY_ is then stripped, so key_a, KEY_A and a all find KEY_A,
  // while BTN_LEFT matches its table entry unchanged.
  std::string n;
  for (char c : name)
    n += char(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  if (n.rfind("KEY_", 0) == 0)
    n.erase(0, 4);
  for (const KeyName& k : kKeyNames)
    if (n == k.name)
      return k.code;
  return -1;
}

int sim_input_control(const std::vector<std::string>& words, std::string& reply) {
  // An empty word list returns -1 and leaves reply untouched.
  if (words.empty())
    return -1;
  if (words[0] == "usb-input")
    return ctl_usb_input(words, reply);
  if (words[0] == "kbd")
    return ctl_kbd(words, reply);
  if (words[0] == "type")
    return ctl_type(words, reply);
  if (words[0] == "mouse")
    return ctl_mouse(words, reply);
  if (words[0] == "touch")
    return ctl_touch(words, reply);
  reply = "unknown input control";
  return -1;
}
