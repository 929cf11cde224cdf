// The simulated USB input devices as the kernel's event devices answer:
// nodes, capabilities, reads, repeats, the caps lock LED, unplugging, the
// board setting and the control words; the hardware cursor in screenshots.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/input.h>

#include <cerrno>
#include <filesystem>
#include <vector>

#include "platform/sim/board_settings.h"
#include "platform/clock.h"
#include "platform/dev.h"
#include "platform/regs.h"
#include "platform/sim/board.h"
#include "platform/sim/control.h"
#include "platform/sim/display_sim.h"
#include "platform/sim/input_sim.h"
#include "tests/support/test_board.h"

namespace {

// Reads until dev_read returns 0 or -1; on a non-blocking file an empty queue gives -1 with
// EAGAIN, so the loop ends once everything queued so far is drained. Each read must return whole
// input_event records, which the modulo check enforces.
std::vector<input_event> read_all(int fd) {
  std::vector<input_event> out;
  input_event ev[8];
  for (;;) {
    const ssize_t n = dev_read(fd, ev, sizeof ev);
    if (n <= 0)
      break;
    EXPECT_EQ(n % ssize_t(sizeof(input_event)), 0);
    out.insert(out.end(), ev, ev + n / ssize_t(sizeof(input_event)));
  }
  return out;
}

// The EV_KEY events of a read, as (code, value) pairs.
std::vector<std::pair<int, int>> keys_of(const std::vector<input_event>& evs) {
  std::vector<std::pair<int, int>> out;
  for (const input_event& e : evs)
    if (e.type == EV_KEY)
      out.emplace_back(e.code, e.value);
  return out;
}

// Seconds times a million plus microseconds; the tests compare this with clock_mono_ns() / 1000,
// so stamps are on the monotonic clock.
int64_t stamp_us(const input_event& e) { return int64_t(e.input_event_sec) * 1000000 + e.input_event_usec; }

// Treats the bitmap as 64-bit words: code 50 is bit 50 of word 0, and code 65 is bit 1 of word 1.
// The two-word arrays used below therefore hold codes 0 to 127.
bool bit(const unsigned long* bits, int n) { return (bits[n / 64] >> (n % 64)) & 1; }

// Pins the record size, so reads sized in events match the host's struct input_event layout.
TEST(InputSim, RecordIsTheHostsInputEvent) { EXPECT_EQ(sizeof(input_event), 24u); }

TEST(InputSim, KeyNamesAreLinuxCodes) {
  const std::pair<const char*, int> cases[] = {
      {"KEY_ESC", KEY_ESC},         {"esc", KEY_ESC},           {"KEY_A", KEY_A},
      {"a", KEY_A},                 {"KEY_1", KEY_1},           {"KEY_LEFTSHIFT", KEY_LEFTSHIFT},
      {"KEY_RIGHTALT", KEY_RIGHTALT}, {"KEY_KPENTER", KEY_KPENTER}, {"KEY_102ND", KEY_102ND},
      {"KEY_DELETE", KEY_DELETE},   {"KEY_PAGEDOWN", KEY_PAGEDOWN}, {"KEY_F10", KEY_F10},
      {"KEY_CAPSLOCK", KEY_CAPSLOCK}, {"BTN_LEFT", BTN_LEFT},   {"btn_right", BTN_RIGHT},
      {"KEY_NOPE", -1},             {"", -1},                   {"KEY_", -1},
  };
  // The table covers both spellings: the full KEY_ or BTN_ name and a lower-case name without the
  // prefix. Unknown names give -1, including a bare prefix.
  for (const auto& [name, code] : cases)
    EXPECT_EQ(sim_input_key_code(name), code) << name;
}

TEST(InputSim, NodesFollowThePlugOrder) {
  TestBoard board;
  EXPECT_EQ(sim_input_node(SimInputKind::kKeyboard), -1);  // a fresh board's "usb_input" is "none"
  // Plugging takes the lowest free node; a pulled node is taken again.
  EXPECT_EQ(sim_input_plug(SimInputKind::kKeyboard), 0);
  EXPECT_EQ(sim_input_plug(SimInputKind::kMouse), 1);
  EXPECT_EQ(sim_input_plug(SimInputKind::kMouse), -1);  // one of a kind
  EXPECT_EQ(sim_input_unplug(SimInputKind::kKeyboard), 0);
  EXPECT_EQ(sim_input_unplug(SimInputKind::kKeyboard), -1);
  EXPECT_EQ(sim_input_plug(SimInputKind::kTouch), 0);
  // Installing over the same root must keep the plugged devices and their nodes, which the node
  // checks after it confirm.
  sim_board_install();  // the same board root again: the devices stay
  EXPECT_EQ(sim_input_node(SimInputKind::kTouch), 0);
  EXPECT_EQ(sim_input_node(SimInputKind::kMouse), 1);
  struct stat st {};
  EXPECT_EQ(0, dev_stat("/dev/event0", &st));
  EXPECT_EQ(0, dev_stat("/dev/event1", &st));
  EXPECT_EQ(-1, dev_stat("/dev/event2", &st));
  EXPECT_EQ(-1, dev_open("/dev/event2", O_RDWR | O_NONBLOCK));
  EXPECT_EQ(errno, ENOENT);
}

TEST(InputSim, SettingPlugsAtStart) {
  SimBoardOptions opt;
  opt.usb_input = "touch,keyboard";
  TestBoard board(opt);
  EXPECT_EQ(sim_input_node(SimInputKind::kTouch), 0);
  EXPECT_EQ(sim_input_node(SimInputKind::kKeyboard), 1);
  EXPECT_EQ(sim_input_node(SimInputKind::kMouse), -1);
}

TEST(InputSim, BadUsbInputListIsRefusedByInit) {
  // Each list is refused: a repeated kind, an unknown kind and a trailing comma. The directory is
  // removed before and after, so no earlier run's files affect init.
  for (const char* list : {"keyboard,keyboard", "joystick", "keyboard,", ""}) {
    SimBoardOptions opt;
    opt.usb_input = list;
    const std::string dir = ::testing::TempDir() + "/usb_input_bad";
    std::filesystem::remove_all(dir);
    EXPECT_NE(0, sim_board_init(dir, opt)) << list;
    std::filesystem::remove_all(dir);
  }
}

TEST(InputSim, CapabilitiesPerKind) {
  TestBoard board;
  ASSERT_EQ(sim_input_plug(SimInputKind::kKeyboard), 0);
  ASSERT_EQ(sim_input_plug(SimInputKind::kMouse), 1);
  ASSERT_EQ(sim_input_plug(SimInputKind::kTouch), 2);
  struct Case {
    const char* path;
    std::vector<int> has, lacks;
  } cases[] = {
      {"/dev/event0", {EV_SYN, EV_KEY, EV_LED, EV_REP}, {EV_REL, EV_ABS}},
      {"/dev/event1", {EV_SYN, EV_KEY, EV_REL}, {EV_REP, EV_ABS, EV_LED}},
      {"/dev/event2", {EV_SYN, EV_ABS}, {EV_REP, EV_REL}},
  };
  for (const Case& c : cases) {
    DevHandle fd(dev_open(c.path, O_RDWR | O_NONBLOCK));
    ASSERT_GE(fd.get(), 0) << c.path;
    unsigned long ev[2] = {};
    // EVIOCGBIT with type 0 returns the event types the device supports. The keyboard alone has
    // EV_LED and EV_REP, the mouse alone EV_REL, and the touch screen alone EV_ABS.
    ASSERT_GE(dev_ioctl(fd.get(), EVIOCGBIT(0, sizeof ev), ev), 0);
    for (int t : c.has)
      EXPECT_TRUE(bit(ev, t)) << c.path << " type " << t;
    for (int t : c.lacks)
      EXPECT_FALSE(bit(ev, t)) << c.path << " type " << t;
  }
  DevHandle touch(dev_open("/dev/event2", O_RDWR | O_NONBLOCK));
  unsigned long abs_bits[2] = {};
  ASSERT_GE(dev_ioctl(touch.get(), EVIOCGBIT(EV_ABS, sizeof abs_bits), abs_bits), 0);
  EXPECT_TRUE(bit(abs_bits, ABS_X) && bit(abs_bits, ABS_Y) && bit(abs_bits, kSimTouchTapCode));
  input_absinfo x{};
  ASSERT_EQ(0, dev_ioctl(touch.get(), EVIOCGABS(ABS_X), &x));
  EXPECT_EQ(x.minimum, 0);
  EXPECT_EQ(x.maximum, 4095);
  // The range is stored as given, even with the minimum above the maximum (200 over 100). The scan
  // test's InvertedY case depends on being able to set such a range.
  ASSERT_EQ(0, sim_input_set_abs_range(ABS_Y, 200, 100));
  input_absinfo y{};
  ASSERT_EQ(0, dev_ioctl(touch.get(), EVIOCGABS(ABS_Y), &y));
  EXPECT_EQ(y.minimum, 200);
  EXPECT_EQ(y.maximum, 100);

  // Repeat settings belong to the keyboard alone.
  DevHandle mouse(dev_open("/dev/event1", O_RDWR | O_NONBLOCK));
  unsigned int rep[2] = {500, 100};
  // Repeat settings exist only on the keyboard, so the mouse refuses EVIOCSREP with EINVAL and has
  // no absolute axes to report.
  EXPECT_EQ(-1, dev_ioctl(mouse.get(), EVIOCSREP, rep));
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(-1, dev_ioctl(mouse.get(), EVIOCGABS(ABS_X), &x));
  DevHandle kbd(dev_open("/dev/event0", O_RDWR | O_NONBLOCK));
  ASSERT_EQ(0, dev_ioctl(kbd.get(), EVIOCSREP, rep));
  unsigned int got[2] = {};
  // EVIOCGREP returns the delay and period just set: 500 and 100 ms.
  ASSERT_EQ(0, dev_ioctl(kbd.get(), EVIOCGREP, got));
  EXPECT_EQ(got[0], 500u);
  EXPECT_EQ(got[1], 100u);
}

TEST(InputSim, ReadsWholeEventsAndSaysWhenNoneIsQueued) {
  TestBoard board;
  ASSERT_EQ(sim_input_plug(SimInputKind::kKeyboard), 0);
  // Nothing is kept for a reader that opens later.
  ASSERT_EQ(0, sim_input_emit(SimInputKind::kKeyboard, EV_KEY, KEY_A, 1));
  DevHandle a(dev_open("/dev/event0", O_RDWR | O_NONBLOCK));
  DevHandle b(dev_open("/dev/event0", O_RDWR | O_NONBLOCK));
  input_event ev[2];
  EXPECT_EQ(-1, dev_read(a.get(), ev, sizeof ev));
  EXPECT_EQ(errno, EAGAIN);
  const int64_t before = clock_mono_ns() / 1000;
  ASSERT_EQ(0, sim_input_emit(SimInputKind::kKeyboard, EV_KEY, KEY_B, 1));
  ASSERT_EQ(0, sim_input_emit(SimInputKind::kKeyboard, EV_SYN, SYN_REPORT, 0));
  const int64_t after = clock_mono_ns() / 1000;
  // A buffer shorter than one record is refused with EINVAL instead of returning a partial event.
  EXPECT_EQ(-1, dev_read(a.get(), ev, sizeof(input_event) - 1));  // too short for one event
  EXPECT_EQ(errno, EINVAL);
  // One event plus five spare bytes returns exactly one event; the leftover bytes are never filled
  // with part of the next record.
  ASSERT_EQ(ssize_t(sizeof(input_event)), dev_read(a.get(), ev, sizeof(input_event) + 5));
  EXPECT_EQ(ev[0].type, EV_KEY);
  EXPECT_EQ(ev[0].code, KEY_B);
  EXPECT_GE(stamp_us(ev[0]), before);
  EXPECT_LE(stamp_us(ev[0]), after);
  // The buffer has room for two events, but only the SYN_REPORT is left in the queue.
  ASSERT_EQ(ssize_t(sizeof(input_event)), dev_read(a.get(), ev, sizeof ev));
  EXPECT_EQ(ev[0].type, EV_SYN);
  // Each open file has its own queue.
  EXPECT_EQ(keys_of(read_all(b.get())), (std::vector<std::pair<int, int>>{{KEY_B, 1}}));
}

TEST(InputSim, HeldKeyRepeatsAtTheDelayAndPeriodSet) {
  TestBoard board;
  ASSERT_EQ(sim_input_plug(SimInputKind::kKeyboard), 0);
  DevHandle fd(dev_open("/dev/event0", O_RDWR | O_NONBLOCK));
  unsigned int rep[2] = {500, 100};
  ASSERT_EQ(0, dev_ioctl(fd.get(), EVIOCSREP, rep));
  // Pressed 750 ms ago: repeats at +500, +600, +700 ms (and later ones as time goes on).
  const int64_t t0 = clock_mono_ns() / 1000 - 750000;
  // The press is stamped 750 ms in the past, so the first read already produces the repeats that
  // have fallen due. Each repeat's stamp minus t0 must be 500 ms plus 100 ms per earlier repeat.
  ASSERT_EQ(0, sim_input_emit_at(SimInputKind::kKeyboard, EV_KEY, KEY_X, 1, t0));
  const std::vector<input_event> evs = read_all(fd.get());
  std::vector<int64_t> repeats;
  for (const input_event& e : evs)
    if (e.type == EV_KEY && e.value == 2) {
      EXPECT_EQ(e.code, KEY_X);
      repeats.push_back(stamp_us(e) - t0);
    }
  // At least the three repeats at 500, 600 and 700 ms must be present. Any later ones must keep
  // the same 100 ms spacing, which the loop checks for every element.
  ASSERT_GE(repeats.size(), 3u);
  for (size_t i = 0; i < repeats.size(); i++)
    EXPECT_EQ(repeats[i], 500000 + int64_t(i) * 100000);
  // Released: no more repeats.
  ASSERT_EQ(0, sim_input_emit(SimInputKind::kKeyboard, EV_KEY, KEY_X, 0));
  const std::vector<input_event> rest = read_all(fd.get());
  // A repeat stamped before the release may still be in this read. None may carry the stamp of the
  // last event or a later one.
  for (const input_event& e : rest)
    if (e.type == EV_KEY && e.value == 2)
      EXPECT_LT(stamp_us(e), stamp_us(rest.back())) << "a repeat after the release";
  // A further read yields no key events, so no repeats keep coming after the release.
  EXPECT_TRUE(keys_of(read_all(fd.get())).empty());
}

TEST(InputSim, CapsLockTogglesItsLed) {
  TestBoard board;
  ASSERT_EQ(sim_input_plug(SimInputKind::kKeyboard), 0);
  DevHandle fd(dev_open("/dev/event0", O_RDWR | O_NONBLOCK));
  std::vector<int> leds;
  for (int i = 0; i < 2; i++) {
    // Each "kbd press" sends a press and a release. The LED turns on after the first press and off
    // after the second, so the two LED events are 1 and then 0.
    EXPECT_EQ(sim_control_run("kbd press KEY_CAPSLOCK"), "ok");
    for (const input_event& e : read_all(fd.get()))
      if (e.type == EV_LED) {
        EXPECT_EQ(e.code, LED_CAPSL);
        leds.push_back(e.value);
      }
    // sim_input_caps_led() matches the last LED event: on after the first pass (i == 0) and off
    // after the second.
    EXPECT_EQ(sim_input_caps_led(), i == 0);
  }
  EXPECT_EQ(leds, (std::vector<int>{1, 0}));
}

TEST(InputSim, UnplugFailsOpenFilesWithEnodevAndTheNodeGoes) {
  TestBoard board;
  ASSERT_EQ(sim_control_run("usb-input plug mouse"), "ok /dev/event0");
  DevHandle fd(dev_open("/dev/event0", O_RDWR | O_NONBLOCK));
  ASSERT_GE(fd.get(), 0);
  ASSERT_EQ(sim_control_run("usb-input unplug mouse"), "ok");
  input_event ev;
  EXPECT_EQ(-1, dev_read(fd.get(), &ev, sizeof ev));
  EXPECT_EQ(errno, ENODEV);
  unsigned long bits = 0;
  EXPECT_EQ(-1, dev_ioctl(fd.get(), EVIOCGBIT(0, sizeof bits), &bits));
  EXPECT_EQ(errno, ENODEV);
  // After the unplug, poll still reports the dead file as ready, with POLLERR or POLLHUP, rather
  // than letting a waiting reader block.
  pollfd p{fd.get(), POLLIN, 0};
  ASSERT_EQ(1, dev_poll(&p, 1, 0));
  EXPECT_TRUE(p.revents & (POLLERR | POLLHUP));
  EXPECT_EQ(-1, dev_open("/dev/event0", O_RDWR | O_NONBLOCK));
  EXPECT_EQ(errno, ENOENT);
  // Plugged again: a new device on the same node.
  ASSERT_EQ(sim_control_run("usb-input plug mouse"), "ok /dev/event0");
  // The new device gets node 0 again, but a file opened before the unplug stays bound to the old
  // device and keeps failing with ENODEV.
  DevHandle again(dev_open("/dev/event0", O_RDWR | O_NONBLOCK));
  EXPECT_GE(again.get(), 0);
  EXPECT_EQ(-1, dev_read(fd.get(), &ev, sizeof ev));  // the old file stays dead
  EXPECT_EQ(errno, ENODEV);
}

TEST(InputSim, ControlWordsAndTheirErrors) {
  TestBoard board;
  const std::pair<const char*, const char*> refused[] = {
      {"kbd press KEY_A", "error: no keyboard is plugged"},
      {"type abc", "error: no keyboard is plugged"},
      {"mouse move 1 2", "error: no mouse is plugged"},
      {"touch tap 1 2", "error: no touch is plugged"},
      {"usb-input unplug touch", "error: no touch is plugged"},
      {"usb-input plug joystick", "error: usage: usb-input plug|unplug keyboard|mouse|touch"},
      {"kbd press KEY_NOPE", "error: usage: kbd press|hold|release KEY (a Linux key name, e.g. KEY_A or ENTER)"},
      {"kbd tap KEY_A", "error: usage: kbd press|hold|release KEY (a Linux key name, e.g. KEY_A or ENTER)"},
      {"mouse move 1", "error: usage: mouse move DX DY | mouse click [X Y] (OSD pixels)"},
      {"mouse move 1 +2", "error: usage: mouse move DX DY | mouse click [X Y] (OSD pixels)"},
      {"mouse click -1 5", "error: usage: mouse move DX DY | mouse click [X Y] (OSD pixels)"},
      {"touch tap 5", "error: usage: touch tap X Y (OSD pixels)"},
      {"type", "error: usage: type TEXT"},
  };
  // The key name is checked before whether a keyboard is plugged: "kbd press KEY_NOPE" gets the
  // usage reply rather than the missing-keyboard reply. Explicitly signed or negative coordinates
  // are refused as usage errors.
  for (const auto& [line, reply] : refused)
    EXPECT_EQ(sim_control_run(line), reply) << line;
  for (const char* kind : {"keyboard", "mouse", "touch"})
    EXPECT_EQ(sim_control_run(std::string("usb-input plug ") + kind).rfind("ok /dev/event", 0), 0u) << kind;
  EXPECT_EQ(sim_control_run("usb-input plug mouse"), "error: a mouse is plugged already");
  EXPECT_EQ(sim_input_plug(SimInputKind::kKeyboard), -1);
  // A character the US layout has no key for: nothing is typed.
  DevHandle fd(dev_open("/dev/event0", O_RDWR | O_NONBLOCK));
  // The reply names the first byte that has no key. The empty read after it shows that the letters
  // before that byte were not sent either.
  EXPECT_EQ(sim_control_run("type ab\xC3\xA9"), "error: no key types \"\xC3\" on the US layout");
  EXPECT_TRUE(read_all(fd.get()).empty());
}

TEST(InputSim, TypeUsesShiftWhereTheUsLayoutNeedsIt) {
  TestBoard board;
  ASSERT_EQ(sim_input_plug(SimInputKind::kKeyboard), 0);
  DevHandle fd(dev_open("/dev/event0", O_RDWR | O_NONBLOCK));
  // The two blanks in the text reach the command as one, because the control line is split into
  // words and joined again. Shift wraps only the characters that need it, such as H and the double
  // quote.
  ASSERT_EQ(sim_control_run("type Hi  a\"b"), "ok");
  const std::vector<std::pair<int, int>> want = {
      {KEY_LEFTSHIFT, 1}, {KEY_H, 1}, {KEY_H, 0}, {KEY_LEFTSHIFT, 0}, {KEY_I, 1}, {KEY_I, 0},
      {KEY_SPACE, 1}, {KEY_SPACE, 0},  // the control line's words are joined by one blank
      {KEY_A, 1}, {KEY_A, 0}, {KEY_LEFTSHIFT, 1}, {KEY_APOSTROPHE, 1}, {KEY_APOSTROPHE, 0},
      {KEY_LEFTSHIFT, 0}, {KEY_B, 1}, {KEY_B, 0}};
  EXPECT_EQ(keys_of(read_all(fd.get())), want);
  // hold and release, and mouse buttons go to the mouse.
  ASSERT_EQ(sim_control_run("kbd hold KEY_LEFTCTRL"), "ok");
  ASSERT_EQ(sim_control_run("kbd release KEY_LEFTCTRL"), "ok");
  EXPECT_EQ(keys_of(read_all(fd.get())), (std::vector<std::pair<int, int>>{{KEY_LEFTCTRL, 1}, {KEY_LEFTCTRL, 0}}));
  // BTN_LEFT belongs to the mouse, so with no mouse plugged this press is refused even though a
  // keyboard is present.
  EXPECT_EQ(sim_control_run("kbd press BTN_LEFT"), "error: no mouse is plugged");
}

TEST(InputSim, MouseClickAtAPointGoesToTheCornerFirst) {
  TestBoard board;
  ASSERT_EQ(sim_input_plug(SimInputKind::kMouse), 0);
  DevHandle fd(dev_open("/dev/event0", O_RDWR | O_NONBLOCK));
  for (int zoom : {1, 2}) {
    // The value written here is what makes the second pass expect doubled deltas. The expected
    // list multiplies the pixel coordinates by zoom.
    regs_write(0x01C71C08, zoom == 2 ? 0x500 : 0);
    ASSERT_EQ(sim_control_run("mouse click 30 40"), "ok");
    std::vector<std::pair<int, int>> rel;
    for (const input_event& e : read_all(fd.get()))
      if (e.type == EV_REL)
        rel.emplace_back(e.code, e.value);
    // A click at a point first moves -100000 on both axes to pin the pointer in the top-left
    // corner, then moves by the pixel coordinates times the zoom. At zoom 2, the point 30,40
    // becomes +60,+80.
    EXPECT_EQ(rel, (std::vector<std::pair<int, int>>{
                       {REL_X, -100000}, {REL_Y, -100000}, {REL_X, 30 * zoom}, {REL_Y, 40 * zoom}}))
        << "zoom " << zoom;
  }
  // Without coordinates, the click sends only the button press and release and no movement.
  ASSERT_EQ(sim_control_run("mouse click"), "ok");
  EXPECT_EQ(keys_of(read_all(fd.get())), (std::vector<std::pair<int, int>>{{BTN_LEFT, 1}, {BTN_LEFT, 0}}));
  ASSERT_EQ(sim_control_run("mouse move -5 7"), "ok");
  std::vector<int> moved;
  for (const input_event& e : read_all(fd.get()))
    if (e.type == EV_REL)
      moved.push_back(e.value);
  // A move passes its deltas through unscaled, with no trip to the corner first.
  EXPECT_EQ(moved, (std::vector<int>{-5, 7}));
}

TEST(InputSim, TouchTapsAreSpacedLikeAFinger) {
  TestBoard board;
  ASSERT_EQ(sim_input_plug(SimInputKind::kTouch), 0);
  DevHandle fd(dev_open("/dev/event0", O_RDWR | O_NONBLOCK));
  ASSERT_EQ(sim_control_run("touch tap 320 240"), "ok");
  ASSERT_EQ(sim_control_run("touch tap 0 479"), "ok");
  std::vector<input_event> abs;
  for (const input_event& e : read_all(fd.get()))
    if (e.type == EV_ABS)
      abs.push_back(e);
  // Each tap sends three absolute events: X, Y and the tap code.
  ASSERT_EQ(abs.size(), 6u);
  // The smallest values that scale to the pixels (OSD 640 x 480 on the 0-4095 range).
  const int want[6][2] = {{ABS_X, 2048}, {ABS_Y, 2048}, {kSimTouchTapCode, 1},
                          {ABS_X, 0},    {ABS_Y, 4087}, {kSimTouchTapCode, 1}};
  for (int i = 0; i < 6; i++) {
    EXPECT_EQ(abs[i].code, want[i][0]) << i;
    EXPECT_EQ(abs[i].value, want[i][1]) << i;
  }
  // abs[3] is the second tap's X. Its stamp lies at least 60 ms after the first tap's, more than
  // the 50 ms the scan needs to count the second report as a separate tap.
  EXPECT_GE(stamp_us(abs[3]) - stamp_us(abs[0]), 60000);
}

TEST(InputSim, HardwareCursorIsDrawnInScreenshots) {
  TestBoard board;
  const auto white = [](const SimScreen& s, int x, int y) {
    const uint8_t* p = &s.rgb[(size_t(y) * size_t(s.width) + size_t(x)) * 3];
    return p[0] == 255 && p[1] == 255 && p[2] == 255;
  };
  // These writes place the cursor's top-left corner at 100,50 and make it 9 pixels square. The
  // checks below probe those points.
  regs_write(0x01C71C88, 100);
  regs_write(0x01C71C8C, 50);
  regs_write(0x01C71C90, 9);
  regs_write(0x01C71C94, 9);
  // With 0 written here, no cursor is drawn, so the corner pixel keeps the screen's own colour.
  regs_write(0x01C71C10, 0);
  SimScreen off = sim_display_screen();
  EXPECT_FALSE(white(off, 100, 50));
  regs_write(0x01C71C10, 19);  // on, lines two pixels wide
  SimScreen on = sim_display_screen();
  EXPECT_TRUE(white(on, 100, 50));
  // 101,51 is white because the lines are two pixels wide, and 108,58 is the far corner of a 9 by
  // 9 box starting at 100,50.
  EXPECT_TRUE(white(on, 101, 51));
  EXPECT_TRUE(white(on, 108, 58));
  EXPECT_TRUE(white(on, 104, 50));
  EXPECT_FALSE(white(on, 104, 54));  // hollow
  EXPECT_FALSE(white(on, 109, 50));  // 9 wide
  // Just left of the box, so the cursor is drawn no wider than its placement.
  EXPECT_FALSE(white(on, 99, 50));
}

}  // namespace
