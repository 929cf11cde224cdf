// The command link's calls that neither the program's own links nor another
// test send, each through the command server stand-in to the command
// processor: the arguments as the processor's table parsed them from the
// request, the status word its row left, and what the caller got back from
// the reply.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "core/dvr_status.h"
#include "core/firmware_version.h"
#include "core/param_block.h"
#include "core/thread_access.h"
#include "display/display_env.h"
#include "display/playback_control.h"
#include "platform/clock.h"
#include "platform/cmd_server.h"
#include "remote/cmd_exec.h"
#include "remote/cmd_handlers.h"
#include "remote/cmd_packet.h"
#include "remote/cmd_status.h"
#include "remote/cmdlink.h"
#include "tests/support/test_board.h"

namespace {

// Reply timeout in milliseconds for the link opened in SetUp; it is generous so that a slow host
// does not turn an expected reply into a timeout.
constexpr int kCallsLinkMs = 20000;

// The stand-in's handler here: every request goes to the processor. (The
// program's own handler executes only the opcodes of its own links.)
size_t answer_every_request(uint16_t, std::span<const uint8_t> datagram, std::span<uint8_t> out) {
  // A zero return sends no answer, and this check also keeps the copy below within request.bytes.
  if (datagram.size() > kCmdPacketSize)
    return 0;
  CmdPacket request;
  std::memcpy(request.bytes, datagram.data(), datagram.size());
  // The decoded frame is read from the start: its first byte is the packet type, and any decode
  // problem is left in request.error, which is checked next.
  pkt_decode_frame(&request, datagram.size());
  // Reply frames and frames that failed to decode go unanswered, so only well-formed requests
  // reach cmd_exec.
  if (pkt_get_u8(&request) != kCmdRequest || request.error != 0)
    return 0;
  CmdPacket reply;
  // cmd_exec fills the reply after its header. The checksum is then appended before the COBS
  // encoding, the same order request frames are built in.
  pkt_init_reply(&reply);
  cmd_exec(&request, &reply);
  pkt_append_checksum(&reply);
  pkt_cobs_encode(&reply);
  const auto frame = pkt_frame(&reply);
  // A frame too long for the caller's buffer is dropped whole rather than cut short.
  if (frame.size() > out.size())
    return 0;
  std::memcpy(out.data(), frame.data(), frame.size());
  return frame.size();
}

// What the processor handed to its handler: the arguments as its table
// parsed them (numbers, 'strings'), and the request bytes it left.
struct Seen {
  // How many times the handler ran for the current row; the row is reset before each call.
  int calls = 0;
  // One text per parsed argument, in table order: strings quoted, numbers in decimal.
  std::vector<std::string> args;
  // Request bytes still unread once the table had parsed its arguments; each row expects zero.
  size_t left = 0;
};
// Shared between the handler and the test body; reset for every row.
Seen g_seen;
// The handler that answers once the arguments are written down (nullptr: a bare success).
CmdHandler g_answer = nullptr;

// Writes down what the processor parsed, then hands the call to the row's real handler, so the
// reply and status word come from the same code the program runs.
uint8_t watching_handler(CmdCall& call) {
  g_seen.calls++;
  g_seen.args.clear();
  for (const CmdArg& a : call.args)
    g_seen.args.push_back(a.text.data() ? "'" + std::string(a.text) + "'" : std::to_string(a.num));
  g_seen.left = pkt_available(call.request);
  return g_answer ? g_answer(call) : uint8_t(CMD_OK);
}

// Eight lowercase, zero-padded hex digits, so a version word is compared as text, e.g. 0x105 gives
// "00000105".
std::string hex32(uint32_t v) {
  char b[16];
  std::snprintf(b, sizeof b, "%08x", v);
  return b;
}

// One client call: the status word it is sent in, the arguments the
// processor must parse, the handler that answers it, the word after it and
// what the caller gets (or, for a setter, what the processor's own getter
// answers afterwards).
struct CallRow {
  const char* name;
  // Status word set before the call; status_after is the whole word expected afterwards.
  uint32_t status;
  // Performs the call, returns its status and writes what it received into got as text.
  std::function<uint8_t(CmdLink*, std::string& got)> call;
  // The parsed arguments; {"own"} for a call the processor answers itself (not watched).
  std::vector<std::string> seen;
  // Handler the watcher delegates to; nullptr answers with a bare success.
  CmdHandler answer;
  uint32_t status_after;
  std::string got;
  // When set, its result replaces got, so a setter is checked through the processor's own getter.
  std::function<std::string(CmdLink*)> read_back = nullptr;
};

// The remote overlay slot's entry, "font style y x".
std::string osd_entry(CmdLink* l, uint8_t slot) {
  uint8_t font = 9, style = 9;
  uint16_t y = 0, x = 0;
  // A failed getter gives a fixed text, so the mismatch shows in the row's comparison.
  if (cmdlink_get_osd_entry(l, slot, &font, &style, &y, &x) != CMD_OK)
    return "no entry";
  return std::to_string(font) + " " + std::to_string(style) + " " + std::to_string(y) + " " + std::to_string(x);
}

// The audio settings: input, volumes, mutes and AGCs of left and right.
std::string audio_settings(CmdLink* l) {
  uint8_t s[7] = {};
  if (cmdlink_get_audio_settings(l, s) != CMD_OK)
    return "no settings";
  std::string text;
  for (uint8_t v : s)
    text += (text.empty() ? "" : " ") + std::to_string(v);
  return text;
}

class CmdLinkCalls : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(board_.ok());
    // Clears processor state before initialising it with this fixture's params_.
    cmd_cleanup();
    cmd_init(&params_);
    ASSERT_EQ(0, cmd_server_start(answer_every_request));
    ASSERT_EQ(0, cmdlink_open(1, cmdlink_server_port(), "127.0.0.1", kCallsLinkMs, &link_));
  }
  void TearDown() override {
    cmd_set_handler_override(nullptr);
    // g_answer is global: left set, a later test's watcher would call a stale row's handler.
    g_answer = nullptr;
    cmdlink_close(link_);
    cmd_server_stop();
    cmd_cleanup();
    // The rows change the seek state and display mode; both are put back here.
    playback_control().seek.store(kPlaybackSeekNone);
    getDisplayEnv()->mode.store(display_mode_before_);
  }

  TestBoard board_;
  ParamBlock params_{};
  CmdLink* link_ = nullptr;
  // Read at construction, before any row changes it.
  int display_mode_before_ = getDisplayEnv()->mode.load();
};

TEST_F(CmdLinkCalls, EachCallMeetsTheProcessorsTable) {
  // The values the get_osd_date_time_format row expects to read back as "9 4".
  params_.video[0].osd.date_format = 9;
  params_.video[0].osd.time_format = 4;
  playback_control().seek.store(kPlaybackFastRewind);
  // The resume_playback row starts in paused and must end in playing, i.e. with the pause bit
  // cleared by the processor.
  const uint32_t playing = kDvrPlaying, paused = kDvrPlaying | kDvrPlaybackPaused;
  const std::vector<CallRow> rows = {
      {"get_version", 0,
       [](CmdLink* l, std::string& got) {
         uint32_t v = 0;
         const uint8_t st = cmdlink_get_version(l, &v);
         got = hex32(v);
         return st;
       },
       {"own"}, nullptr, 0, hex32(0x0105u << 16 | uint32_t(kFirmwareBuild))},
      {"get_time", 0,
       [](CmdLink* l, std::string& got) {
         uint32_t t = 0;
         const uint8_t st = cmdlink_get_time(l, &t);
         // Any time within 60 seconds of the board's clock counts as a match, so the row needs no
         // exact time.
         got = std::llabs(static_cast<long long>(t) - static_cast<long long>(clock_wall_time())) <= 60
                   ? "the board's clock"
                   : std::to_string(t);
         return st;
       },
       {"own"}, nullptr, 0, "the board's clock"},
      {"set_display_mode colour bars", 0, [](CmdLink* l, std::string&) { return cmdlink_set_display_mode(l, 3); },
       {"3"}, set_display_mode, 0, ""},
      {"get_display_mode", 0,
       [](CmdLink* l, std::string& got) {
         uint8_t m = 0;
         const uint8_t st = cmdlink_get_display_mode(l, &m);
         got = std::to_string(m);
         return st;
       },
       {}, cmd_get_display_mode, 0, "3"},
      {"resume_playback", paused, [](CmdLink* l, std::string&) { return cmdlink_resume_playback(l); }, {}, nullptr,
       playing, ""},
      {"seek backward", playing, [](CmdLink* l, std::string&) { return cmdlink_seek(l, 2); }, {"2"}, nullptr,
       playing, ""},
      {"get_seek_state", playing,
       [](CmdLink* l, std::string& got) {
         uint8_t s = 0;
         const uint8_t st = cmdlink_get_seek_state(l, &s);
         got = std::to_string(s);
         return st;
       },
       {}, cmd_get_seek_state, playing, "2"},
      {"delete_file", 0, [](CmdLink* l, std::string&) { return cmdlink_delete_file(l, 1, "gone.mp4"); },
       {"1", "'gone.mp4'"}, nullptr, 0, ""},
      {"rename_file", 0, [](CmdLink* l, std::string&) { return cmdlink_rename_file(l, 2, "a.mp4", "bb.mp4"); },
       {"2", "'a.mp4'", "'bb.mp4'"}, nullptr, 0, ""},
      {"set_osd_text", 0, [](CmdLink* l, std::string&) { return cmdlink_set_osd_text(l, 5, "Gate 3"); },
       {"5", "'Gate 3'"}, cmd_set_osd_text, 0, ""},
      {"set_osd_position", 0, [](CmdLink* l, std::string&) { return cmdlink_set_osd_position(l, 5, 1079, 1919); },
       {"5", "1079", "1919"}, cmd_set_osd_position, 0, ""},
      {"set_osd_enable", 0, [](CmdLink* l, std::string&) { return cmdlink_set_osd_enable(l, 6, 2); }, {"6", "2"},
       nullptr, 0, ""},
      {"set_osd_background", 0, [](CmdLink* l, std::string&) { return cmdlink_set_osd_background(l, 5, 4); },
       {"5", "4"}, cmd_set_osd_background, 0, "0 4 1079 1919", [](CmdLink* l) { return osd_entry(l, 5); }},
      {"get_osd_date_time_format", 0,
       [](CmdLink* l, std::string& got) {
         uint8_t d = 0, t = 0;
         const uint8_t st = cmdlink_get_osd_date_time_format(l, &d, &t);
         got = std::to_string(d) + " " + std::to_string(t);
         return st;
       },
       {}, cmd_get_osd_date_time_format, 0, "9 4"},
      {"set_picture_control contrast", 0, [](CmdLink* l, std::string&) { return cmdlink_set_picture_control(l, 2, 77); },
       {"2", "77"}, cmd_set_picture_control, 0, ""},
      {"get_picture_control contrast", 0,
       [](CmdLink* l, std::string& got) {
         uint8_t v = 0;
         const uint8_t st = cmdlink_get_picture_control(l, 2, &v);
         got = std::to_string(v);
         return st;
       },
       {"2"}, cmd_get_picture_control, 0, "77"},
      {"set_capture_standard", 0,
       [](CmdLink* l, std::string&) { return cmdlink_set_capture_standard(l, 1, 1, 4); }, {"1", "1", "4"},
       cmd_set_capture_standard, 0, ""},
      {"get_capture_standard", 0,
       [](CmdLink* l, std::string& got) {
         uint8_t s = 9, i = 9, r = 9;
         const uint8_t st = cmdlink_get_capture_standard(l, &s, &i, &r);
         got = std::to_string(s) + " " + std::to_string(i) + " " + std::to_string(r);
         return st;
       },
       {}, cmd_get_capture_standard, 0, "1 1 4"},
      {"set_audio_input", 0, [](CmdLink* l, std::string&) { return cmdlink_set_audio_input(l, 2); }, {"2"},
       cmd_set_audio_input, 0, ""},
      {"set_audio_volume right", 0, [](CmdLink* l, std::string&) { return cmdlink_set_audio_volume(l, 2, 99); },
       {"2", "99"}, cmd_set_audio_volume, 0, ""},
      {"set_audio_mute left", 0, [](CmdLink* l, std::string&) { return cmdlink_set_audio_mute(l, 1, 1); },
       {"1", "1"}, cmd_set_audio_mute, 0, ""},
      {"set_audio_agc both", 0, [](CmdLink* l, std::string&) { return cmdlink_set_audio_agc(l, 3, 1); }, {"3", "1"},
       cmd_set_audio_agc, 0, "2 0 99 1 0 1 1", audio_settings},
      {"set_encoder_counts", 0, [](CmdLink* l, std::string&) { return cmdlink_set_encoder_counts(l, 3, 0xA1B2C3D4u); },
       {"3", std::to_string(0xA1B2C3D4u)}, cmd_set_encoder_counts, 0, ""},
      {"get_encoder_counts", 0,
       [](CmdLink* l, std::string& got) {
         uint32_t n = 7;
         const uint8_t st = cmdlink_get_encoder_counts(l, 2, &n);
         got = std::to_string(n);
         return st;
       },
       {"2"}, cmd_get_encoder_counts, 0, "0"},
  };
  // Guards against a row being dropped unnoticed.
  EXPECT_EQ(24u, rows.size()) << "the calls no other test sends";
  for (const CallRow& r : rows) {
    SCOPED_TRACE(r.name);
    // ~0u as the second argument makes the row's word replace every bit.
    set_dvr_status(r.status, ~0u, nullptr);
    // Rows marked {"own"} install no watcher and skip the argument checks below.
    const bool own = r.seen == std::vector<std::string>{"own"};
    g_seen = Seen{};
    g_answer = r.answer;
    cmd_set_handler_override(own ? nullptr : watching_handler);
    std::string got;
    EXPECT_EQ(CMD_OK, r.call(link_, got));
    // Removed before read_back, so the read-back getter goes to the processor's own handler.
    cmd_set_handler_override(nullptr);
    if (r.read_back)
      got = r.read_back(link_);
    EXPECT_EQ(r.got, got);
    EXPECT_EQ(r.status_after, get_dvr_status());
    if (own)
      continue;
    ASSERT_GE(g_seen.calls, 1) << "the request reached its handler";
    EXPECT_EQ(0u, g_seen.left) << "the request carried bytes the table does not parse";
    std::vector<std::string> want = r.seen;
    // The watcher sees kCmdMaxArgs arguments. For example, delete_file's {"1", "'gone.mp4'"} is
    // padded with "0" up to that count.
    while (want.size() < kCmdMaxArgs)
      want.push_back("0");  // arguments the row does not have
    EXPECT_EQ(want, g_seen.args);
  }
  // Leaves the status word cleared for later tests.
  set_dvr_status(0, ~0u, nullptr);
}

}  // namespace
