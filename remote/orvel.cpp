// Mode 6: the serial port speaks the orvel controller's frame protocol. Each
// request becomes command-link requests to the command server on the loopback
// interface; the replies are built from what the link returns. Everything runs
// on the serial thread.
#include <poll.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

#include "core/dvr_status.h"
#include "core/log.h"
#include "core/process.h"
#include "core/quit.h"
#include "core/serial_shared.h"
#include "platform/dev.h"
#include "record/filesys.h"
#include "remote/cmd_handlers.h"
#include "remote/cmdlink.h"
#include "remote/orvel.h"
#include "remote/orvel_frame.h"
#include "remote/serial_internal.h"

namespace {

// Bytes read per dev_read call; each is then fed to the frame collector one at a time.
constexpr size_t kReadChunk = 16;
// How long a failing port waits on the event descriptor before the next poll.
constexpr int kBackoffMs = 100;
// Passed to cmdlink_open as its timeout.
constexpr int kLinkTimeoutMs = 2000;
// Size of the shared name buffer that recordings, snapshots and file lookups write into.
constexpr size_t kNameSize = 254;

// Groups of requests and the reply codes that answer them.
constexpr uint8_t kGroupLink = 1;
// Also the only address group_recorder accepts and the address its replies carry.
constexpr uint8_t kGroupRecorder = 8;
constexpr uint8_t kGroupCounter = 9;
constexpr uint8_t kReplyLink = 0x65;
constexpr uint8_t kReplyRecorder = 0x6C;
// Each reply code answers the group of the same position above.
constexpr uint8_t kReplyCounter = 0x6D;

// The storage number the controller's recordings and files live on.
constexpr uint8_t kControllerStorage = 2;

// One instance for the process; rx and reply each have their own mutex, while the other fields are
// touched only by the serial thread.
struct OrvelState {
  uint32_t poll_errors = 0;
  uint32_t poll_events = 0;
  std::mutex rx_lock;
  OrvelCollector rx;
  std::mutex reply_lock;
  uint8_t reply[kOrvelFrameMax] = {};
  size_t reply_len = 0;
  uint8_t link_flag = 0;
  uint8_t ready = 0;
  // -1 means no file chosen yet; key_play_pause then starts from the last file.
  int file_index = -1;  // kept from one opening of the port to the next
  char name[kNameSize] = {};
  // Null until open_orvel and again after close_orvel; every link call in this file passes it as
  // it stands.
  CmdLink* link = nullptr;
};

OrvelState g_orvel;

// What a request of group 8 found and did, for its reply.
struct RecorderStep {
  // The status word read before the key or time request runs.
  uint32_t status = 0;
  uint8_t result = 0;  // the reply's flags byte before the pause bit
  // False means the request gets no reply frame.
  bool answer = true;
};

// Only the latest reply is kept; send_pending sends it and clears it.
void set_reply(uint8_t address, uint8_t code, uint8_t command, std::span<const uint8_t> data) {
  std::lock_guard<std::mutex> g(g_orvel.reply_lock);
  g_orvel.reply_len = orvel_build(g_orvel.reply, address, code, command, data);
}

void say(const char* text) { orvel_set_connection_line(text); }

// ---- group 1: the link check ----

void group_link(uint8_t address, uint8_t command, std::span<const uint8_t>) {
  // Command 0 reports link_flag as the reply's command byte and ready as its one data byte.
  switch (command) {
    case 0: {
      const uint8_t data[2] = {g_orvel.link_flag, g_orvel.ready};
      set_reply(address, kReplyLink, data[0], {data + 1, 1});
      return;
    }
    case 1:
    case 2: {
      // 1 sets the flag and 2 clears it; the reply echoes the new value with no data.
      g_orvel.link_flag = command == 1 ? 1 : 0;
      set_reply(address, kReplyLink, g_orvel.link_flag, {});
      return;
    }
    // Other commands in this group get no reply.
    default: return;
  }
}

// ---- group 8: the recorder ----

bool recording(uint32_t s) { return s & kDvrRecording; }
bool playing(uint32_t s) { return s & kDvrPlaying; }

// The play request goes out whether or not the name lookup succeeded; a failed lookup only adds
// the "NO FILE" line before it.
void play_file_at_index() {
  if (cmdlink_get_file_name(g_orvel.link, kControllerStorage, static_cast<uint32_t>(g_orvel.file_index), g_orvel.name,
                            sizeof g_orvel.name) != 0) {
    say("NO FILE");
  }
  cmdlink_play_file(g_orvel.link, kControllerStorage, g_orvel.name);
}

// The number of files on the controller's storage, or -1 when the query failed.
int64_t file_count() {
  uint32_t n = 0;
  // The count from the link, or -1 when its status is not 0.
  return cmdlink_get_file_count(g_orvel.link, kControllerStorage, &n) == 0 ? static_cast<int64_t>(n) : -1;
}

void key_none(RecorderStep&) { say("KEY NONE"); }

// While recording and playing the key does nothing; while recording it toggles the pause;
// otherwise it starts a recording whose name lands in g_orvel.name.
void key_record(RecorderStep& st) {
  const uint32_t s = st.status;
  if (recording(s) && playing(s))
    return;
  if (recording(s)) {
    const bool paused = s & kDvrRecordingPaused;
    const uint8_t rc = paused ? cmdlink_resume_recording(g_orvel.link) : cmdlink_pause_recording(g_orvel.link);
    say(paused ? (rc ? "REC RESF" : "REC RESU") : (rc ? "REC PAUF" : "REC PAUS"));
    return;
  }
  // Format 0 and rate 0 are sent to the controller's storage.
  const uint8_t rc = cmdlink_start_recording(g_orvel.link, kControllerStorage, 0, 0, g_orvel.name, sizeof g_orvel.name);
  if (rc == 0) {
    say("REC FILE");
    return;
  }
  say("REC FAIL");
  char line[32];
  // The status is shown in hex: 167 appears as "status: a7".
  std::snprintf(line, sizeof line, "status: %x", rc);
  serial_set_remote_line(line);
}

// During a recording the key only shows its line; otherwise playback stops and the previous file
// starts.
void key_previous(RecorderStep& st) {
  say("KEY PRV");
  if (recording(st.status))
    return;
  cmdlink_stop_playback(g_orvel.link);
  // Decrements down to 0; from 0 (or the initial -1) the index becomes 0.
  g_orvel.file_index = g_orvel.file_index > 0 ? g_orvel.file_index - 1 : 0;
  play_file_at_index();
}

void key_stop(RecorderStep& st) {
  if (playing(st.status)) {
    say(cmdlink_stop_playback(g_orvel.link) == 0 ? "PLAYSTOP" : "PLAYSTPF");
  } else if (recording(st.status)) {
    say(cmdlink_stop_recording(g_orvel.link) == 0 ? "REC STOP" : "REC STPF");
  }
}

void key_play_pause(RecorderStep& st) {
  const uint32_t s = st.status;
  if (recording(s))
    return;
  // The first play chooses the last file: five files give index 4; none, or a failed count, give
  // 0.
  if (g_orvel.file_index == -1) {
    const int64_t n = file_count();
    g_orvel.file_index = n > 0 ? static_cast<int>(n - 1) : 0;
  }
  // While playing, the key toggles the pause and leaves the file as it is.
  if (playing(s)) {
    const bool paused = s & kDvrPlaybackPaused;
    if (paused)
      cmdlink_resume_playback(g_orvel.link);
    else
      cmdlink_pause_playback(g_orvel.link);
    say(paused ? "RESUME_P" : "PAUSE_P");
    return;
  }
  say("KEY PLAY");
  play_file_at_index();
}

// During a recording the key takes a snapshot instead, and result 2 goes into the reply's flags
// byte.
void key_next(RecorderStep& st) {
  if (recording(st.status)) {
    cmdlink_take_snapshot(g_orvel.link, kControllerStorage, 0, g_orvel.name, sizeof g_orvel.name);
    st.result = 2;
    return;
  }
  const int64_t n = file_count();
  if (n <= 0) {
    g_orvel.file_index = 0;
  } else {
    const int64_t next = static_cast<int64_t>(g_orvel.file_index) + 1;
    // Advances but stops at the last file: index 4 of 5 stays 4.
    g_orvel.file_index = static_cast<int>(next < n ? next : n - 1);
  }
  if (playing(st.status))
    cmdlink_stop_playback(g_orvel.link);
  say("KEY NXT");
  play_file_at_index();
}

// key is compared with data[0] as a whole value, not as bits.
struct KeyRow {
  uint8_t key;
  void (*act)(RecorderStep&);
};

const KeyRow kKeys[] = {
    {0, key_none}, {1, key_record}, {2, key_previous}, {4, key_stop}, {8, key_play_pause}, {16, key_next},
};

// Reads the status word; once more on failure. False (and "statf: %d") when both fail.
bool read_status(uint32_t* status, bool retry) {
  // The retry is made only when the caller asks for it and the first read failed.
  uint8_t rc = cmdlink_get_status(g_orvel.link, status);
  if (rc != 0 && retry)
    rc = cmdlink_get_status(g_orvel.link, status);
  if (rc == 0)
    return true;
  char line[32];
  std::snprintf(line, sizeof line, "statf: %d", rc);
  say(line);
  return false;
}

// The storage the controller's recordings go to.
int controller_source() { return cmd_storage_source(kControllerStorage); }

// Free space of the controller's storage in percent; 0 when it is not mounted
// or its total reads 0 twice.
uint8_t free_percent() {
  // The controller's storage number is mapped to a filesystem source first.
  const int source = controller_source();
  if (!filesys_is_mounted(source))
    return 0;
  // A non-positive total is read once more before giving up.
  int64_t total = filesys_total_space(source);
  if (total <= 0)
    total = filesys_total_space(source);
  const int64_t free = filesys_free_space(source);
  if (total <= 0 || free < 0)
    return 0;
  // Integer percent: 30 free of 120 total gives 25; a value above 100 is clamped to 100.
  const int64_t pct = free * 100 / total;
  return static_cast<uint8_t>(pct > 100 ? 100 : pct);
}

void recorder_key(RecorderStep& st, std::span<const uint8_t> data) {
  // A key request with no data gets no reply.
  if (data.empty()) {
    st.answer = false;
    return;
  }
  for (const KeyRow& k : kKeys) {
    if (k.key == data[0]) {
      k.act(st);
      return;
    }
  }
  // An unknown key code is shown and gets no reply.
  say("KEY ERR");
  st.answer = false;
}

void recorder_set_time(RecorderStep& st, std::span<const uint8_t> data) {
  if (data.size() < 4) {
    say("INVALID SETTIME");
    st.answer = false;
    return;
  }
  // Little-endian: bytes 10 20 30 40 (hex) give 0x40302010.
  const uint32_t t = static_cast<uint32_t>(data[0]) | static_cast<uint32_t>(data[1]) << 8 |
                     static_cast<uint32_t>(data[2]) << 16 | static_cast<uint32_t>(data[3]) << 24;
  say("DVR SETTIME");
  // The set-time status is not looked at; the reply is still sent.
  cmdlink_set_time(g_orvel.link, t);
}

void answer_recorder(uint8_t command, uint8_t result) {
  uint32_t s = 0;
  // The status is read again, with a retry, so the reply shows the state after the action; if both
  // reads fail no reply is sent.
  if (!read_status(&s, true))
    return;
  // Set-time is answered with an empty reply.
  if (command == 2) {
    set_reply(kGroupRecorder, kReplyRecorder, command, {});
    return;
  }
  // Recording (4) takes precedence over playing (3); idle is 0.
  const uint8_t state = recording(s) ? 4 : playing(s) ? 3 : 0;
  const bool paused = (s & kDvrRecordingPaused) || (s & kDvrPlaybackPaused);
  const uint8_t flags = static_cast<uint8_t>(result | (paused ? 1 : 0));
  // Six data bytes: state, two zeros, flags, a zero, and the free-space percent.
  const uint8_t data[6] = {state, 0, 0, flags, 0, free_percent()};
  set_reply(kGroupRecorder, kReplyRecorder, command, data);
}

void group_recorder(uint8_t address, uint8_t command, std::span<const uint8_t> data) {
  // The frame's address must equal the group number itself.
  if (address != kGroupRecorder) {
    say("AdrErr");
    return;
  }
  if (command != 1 && command != 2) {
    say("cmd/DAT1 Err");
    return;
  }
  RecorderStep st;
  // This first read has no retry; if it fails neither the action nor a reply follows.
  if (!read_status(&st.status, false))
    return;
  if (command == 1)
    recorder_key(st, data);
  else
    recorder_set_time(st, data);
  if (st.answer)
    answer_recorder(command, st.result);
}

// ---- group 9: the distance counter ----

// A BCD byte's value, or -1 when a digit is not decimal.
int from_bcd(uint8_t b) {
  // 0x59 gives 59; 0x5A gives -1 because its low digit is not decimal.
  const int hi = b >> 4, lo = b & 0x0F;
  return hi > 9 || lo > 9 ? -1 : hi * 10 + lo;
}

// BCD day, month, year (2000..2099), hour, minute, second as local time.
bool bcd_time(std::span<const uint8_t> d, struct tm* out) {
  // Reads d[0] to d[5]; group_counter passes only data of at least six bytes.
  int v[6];
  for (int i = 0; i < 6; i++)
    if ((v[i] = from_bcd(d[static_cast<size_t>(i)])) < 0)
      return false;
  // Any year digit pair 00 to 99 is accepted; tm_year = 100 + v[2] places it in 2000 to 2099.
  if (v[0] < 1 || v[0] > 31 || v[1] < 1 || v[1] > 12 || v[3] > 23 || v[4] > 59 || v[5] > 59)
    return false;
  struct tm t {};
  t.tm_mday = v[0];
  t.tm_mon = v[1] - 1;
  t.tm_year = 100 + v[2];
  t.tm_hour = v[3];
  t.tm_min = v[4];
  t.tm_sec = v[5];
  t.tm_isdst = -1;
  // A day the month does not have (31 April) comes back as another date.
  struct tm probe = t;
  // mktime normalizes the copy, so an overflowing day moves the month or day: 31 April becomes 1
  // May and is rejected.
  if (mktime(&probe) == static_cast<time_t>(-1) || probe.tm_mday != t.tm_mday || probe.tm_mon != t.tm_mon)
    return false;
  *out = t;
  return true;
}

void counter_configure(std::span<const uint8_t> d) {
  // Bit 0 of the fourth byte selects feet instead of metres.
  const bool feet = d[3] & 1;
  set_encoder_scalar(0, feet ? 0.0328084 : 0.01);
  set_encoder_units(0, feet ? " ft" : " m");
  // A 24-bit little-endian count, sign-extended from bit 23: FF FF FF gives -1 and 00 00 80 gives
  // -8388608.
  int32_t counts = static_cast<int32_t>(d[0] | d[1] << 8 | d[2] << 16);
  if (counts & 0x800000)
    counts -= 0x1000000;
  set_encoder_counts(0, counts);
  set_reply(kGroupCounter, kReplyCounter, 0, {});
}

void counter_read() {
  // Only the low 24 bits are sent, so -1 goes out as FF FF FF.
  const uint32_t counts = static_cast<uint32_t>(get_encoder_counts(0)) & 0xFFFFFF;
  const uint8_t data[4] = {static_cast<uint8_t>(counts), static_cast<uint8_t>(counts >> 8),
                           static_cast<uint8_t>(counts >> 16), 0};
  set_reply(kGroupCounter, kReplyCounter, 1, data);
}

void counter_set_clock(std::span<const uint8_t> d) {
  struct tm t {};
  if (!bcd_time(d, &t))
    return;
  if (set_system_time_tm(&t) != 0)
    return;
  // mktime turns the same local time into seconds for the server; its status is not looked at.
  cmdlink_set_time(g_orvel.link, static_cast<uint32_t>(mktime(&t)));
  set_reply(kGroupCounter, kReplyCounter, 2, {});
}

void group_counter(uint8_t address, uint8_t command, std::span<const uint8_t> data) {
  if (address != kGroupCounter) {
    say("AdrErr");
    return;
  }
  // A command whose data is too short, or an unknown command, gets no reply.
  if (command == 0 && data.size() >= 4)
    counter_configure(data);
  else if (command == 1 && data.size() >= 4)
    counter_read();
  else if (command == 2 && data.size() >= 6)
    counter_set_clock(data);
}

struct GroupRow {
  uint8_t group;
  void (*run)(uint8_t address, uint8_t command, std::span<const uint8_t> data);
};

const GroupRow kGroups[] = {
    {kGroupLink, group_link},
    {kGroupRecorder, group_recorder},
    {kGroupCounter, group_counter},
};

// A frame whose group is not in kGroups is dropped without a reply.
void execute(std::span<const uint8_t> frame) {
  const uint8_t group = frame[kOrvelGroup];
  for (const GroupRow& g : kGroups) {
    if (g.group == group) {
      g.run(frame[kOrvelAddress], frame[kOrvelCommand], orvel_frame_data(frame));
      return;
    }
  }
}

// Runs under reply_lock and clears reply_len, so each reply is written to the port once.
void send_pending(SerialEnv* env, int port) {
  std::lock_guard<std::mutex> g(g_orvel.reply_lock);
  if (g_orvel.reply_len == 0)
    return;
  serial_send_response(env, port, g_orvel.reply, g_orvel.reply_len, "orvel write");
  g_orvel.reply_len = 0;
}

// The frame is copied out under rx_lock so that execute and the link calls run without holding it.
void take_byte(SerialEnv* env, int port, uint8_t b) {
  OrvelVerdict v;
  uint8_t frame[kOrvelFrameMax];
  size_t n = 0;
  {
    std::lock_guard<std::mutex> g(g_orvel.rx_lock);
    v = orvel_collect(&g_orvel.rx, b);
    if (v == OrvelVerdict::kFrame) {
      std::span<const uint8_t> f = orvel_frame(&g_orvel.rx);
      n = f.size();
      std::memcpy(frame, f.data(), n);
    }
  }
  // Any verdict with a text is shown, whether or not it completed a frame.
  if (const char* text = orvel_verdict_text(v))
    say(text);
  if (v != OrvelVerdict::kFrame)
    return;
  execute({frame, n});
  send_pending(env, port);
}

// Reads what the port has and feeds it in; false when the port gave nothing (hang-up, error).
bool take_input(SerialEnv* env, int port) {
  uint8_t buf[kReadChunk];
  const ssize_t n = dev_read(port, buf, sizeof buf);
  // 0 (hang-up) and real errors give false; EAGAIN and EINTR count as a pass with nothing read.
  if (n <= 0)
    return n < 0 && (errno == EAGAIN || errno == EINTR);
  // Stopping mid-chunk leaves the rest of the chunk unprocessed.
  for (ssize_t i = 0; i < n && !serial_stopping(env); i++)
    take_byte(env, port, buf[i]);
  return true;
}

}  // namespace

// Prefixes the text with "C: " before it becomes the connection line.
void orvel_set_connection_line(const char* text) {
  char line[kSerialLineSize];
  std::snprintf(line, sizeof line, "C: %s", text);
  serial_set_connection_line(line);
}

// The pointer form forwards to the span overload.
uint8_t orvel_checksum(const uint8_t* bytes, size_t n) { return orvel_checksum(std::span<const uint8_t>(bytes, n)); }

// Zeroes the poll counters that orvel_serial_loop logs when it leaves.
void orvel_reset_counters() {
  g_orvel.poll_errors = 0;
  g_orvel.poll_events = 0;
}

// Clears any partial frame and pending reply, resets the link flag and marks the port ready, then
// opens the command link on the loopback address and sets up encoder unit 0 for feet.
void open_orvel() {
  log_printf("%s: enter\n", __func__);
  {
    std::lock_guard<std::mutex> g(g_orvel.rx_lock);
    g_orvel.rx.count = 0;
    g_orvel.rx.bytes[0] = 0;
  }
  {
    std::lock_guard<std::mutex> g(g_orvel.reply_lock);
    g_orvel.reply_len = 0;
  }
  g_orvel.link_flag = 0;
  g_orvel.ready = 1;
  cmdlink_startup();
  cmdlink_open(0, cmdlink_server_port(), "127.0.0.1", kLinkTimeoutMs, &g_orvel.link);
  // The server is asked to take unit 0's distance from the off-board encoder, and the local scalar
  // and units are set to feet to match.
  cmdlink_use_offboard_encoder(g_orvel.link, 0, 1);
  set_encoder_scalar(0, 0.0328084);
  set_encoder_units(0, " ft");
  log_printf("%s: exit\n", __func__);
}

void close_orvel() {
  log_printf("%s: enter\n", __func__);
  // The pointer is nulled after closing so later calls cannot reach the closed link.
  cmdlink_close(g_orvel.link);
  g_orvel.link = nullptr;
  cmdlink_cleanup();
  log_printf("%s: exit\n", __func__);
}

// Polls the port and the event descriptor with no timeout, feeding port bytes to the frame
// handlers until an event wakes the loop or the quit code leaves kQuitRunning. A port that fails
// or hangs up makes the loop wait kBackoffMs on the event descriptor before polling again.
int orvel_serial_loop(SerialEnv* env, int port, int evfd) {
  serial_set_lines("None", "None");
  serial_set_counters_closed();
  serial_set_title("Serial Command Processor");
  SerialWake wake = kWakeNone;
  while (wake == kWakeNone && quit_code_get() == kQuitRunning) {
    pollfd fds[2] = {{port, POLLIN, 0}, {evfd, POLLIN, 0}};
    // -1: blocks until either descriptor has an event.
    const int r = dev_poll(fds, 2, -1);
    if (r < 0)
      g_orvel.poll_errors++;
    // After an error or no events, the loop re-checks wake and the quit code and polls again.
    if (r <= 0)
      continue;
    g_orvel.poll_events += static_cast<uint32_t>(r);
    bool port_ok = true;
    if (fds[0].revents & POLLIN)
      port_ok = take_input(env, port);
    else if (fds[0].revents & (POLLHUP | POLLERR))
      port_ok = false;
    // The event descriptor is checked even when port input was handled in the same pass, and a
    // pending event takes precedence over the backoff wait.
    if (fds[1].revents & POLLIN)
      wake = serial_wake(env, evfd, kChangeAny);
    else if (!port_ok)
      wake = serial_wait(env, evfd, kChangeAny, kBackoffMs);
  }
  log_printf("%s: polls=%u errors=%u\n", __func__, g_orvel.poll_events, g_orvel.poll_errors);
  // 1 tells the caller to restart; any other wake returns 0.
  return wake == kWakeRestart ? 1 : 0;
}
