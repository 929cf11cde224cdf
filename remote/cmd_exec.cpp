/*
 * Runs one request through the command table. cmd_exec takes the command lock, and run reads the
 * opcode and finds its row. prepare then checks the state guard, the request's parse error and the
 * argument ranges in the order the row asks, and the row's handler (or the test override) fills
 * the reply. complete turns a failure into a status reply, notifies a success's status change
 * under the status mutex and appends the status word S where the row wants it. fit_reply then
 * replaces a reply too long for its checksum with a bare CMD_TOO_LARGE.
 */
#include "remote/cmd_exec.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "core/board.h"
#include "core/firmware_version.h"
#include "core/log.h"
#include "core/process.h"
#include "platform/clock.h"
#include "remote/cmd_handlers.h"
#include "remote/cmd_table.h"
#include "remote/status_events.h"
#include "remote/test_access.h"

namespace {

using namespace cmd_table;

// Held for a whole run, so requests from any thread execute one at a time. In this file the status
// mutex is only taken while this lock is held.
std::mutex g_cmd_lock;
std::atomic<CmdHandler> g_override{nullptr};

const CmdRow* find_row(uint8_t op) {
  for (const CmdRow& r : kTable)
    if (r.op == op)
      return &r;
  return nullptr;
}

// Word lock held.
bool guard_holds(Guard g, uint32_t s) {
  const bool rec = s & kDvrRecording, play = s & kDvrPlaying, menu = s & kDvrMenuOpen, snap = s & kDvrSnapshotView;
  // An open menu blocks every guard except kAny, and kIdle needs all four flags clear.
  switch (g) {
    case kAny: return true;
    case kIdle: return !rec && !play && !menu && !snap;
    case kRecording: return rec && !menu;
    case kRecordingRunning: return rec && !menu && !(s & kDvrRecordingPaused);
    case kRecordingPaused: return rec && !menu && (s & kDvrRecordingPaused);
    case kPlaying: return play && !menu && !snap;
    case kPlayingRunning: return play && !menu && !snap && !(s & kDvrPlaybackPaused);
    case kPlayingPaused: return play && !menu && !snap && (s & kDvrPlaybackPaused);
    case kNotPlaying: return !play && !menu && !snap;
    case kSnapshotView: return snap && !menu;
  }
  return false;
}

bool guard_test(const CmdRow& row) {
  std::lock_guard<std::mutex> g(dvr_status_mutex());
  return guard_holds(row.guard, dvr_status_locked());
}

void parse_args(const CmdRow& row, CmdCall& call) {
  CmdPacket* rq = call.request;
  // Arguments are read in row order, and parsing stops at the first kNone, so the later args keep
  // their zero defaults.
  for (int i = 0; i < kCmdMaxArgs; i++) {
    CmdArg& a = call.args[i];
    switch (row.args[i]) {
      case kNone: return;
      case kU8: a.num = pkt_get_u8(rq); break;
      case kU16: a.num = pkt_get_u16(rq); break;
      case kU32: a.num = pkt_get_u32(rq); break;
      case kU64: a.num = pkt_get_u64(rq); break;
      case kStr: a.text = pkt_get_str(rq); break;
      case kRest: {
        size_t n = pkt_available(rq);
        // rest points into the request's own buffer from the read cursor, so it is valid only as
        // long as the request is; the cursor then moves past all of it.
        a.rest = {rq->bytes + rq->rd, n};
        pkt_get_bytes(rq, nullptr, n);
        break;
      }
    }
  }
}

bool ranges_hold(const CmdRow& row, const CmdCall& call) {
  for (const ArgRange& r : row.ranges)
    if (r.arg >= 0 && (call.args[r.arg].num < r.lo || call.args[r.arg].num > r.hi))
      return false;
  return true;
}

// Parses and checks everything the processor checks before the handler;
// 0 to run it, else the bare status to answer.
uint8_t prepare(const CmdRow& row, CmdCall& call) {
  const bool guard_first = row.flags & kGuardFirst;
  // kGuardFirst orders the checks. With it, a request in the wrong state answers CMD_UNAVAILABLE
  // even when its arguments are bad; without it, argument and range errors are reported first.
  if (guard_first && !guard_test(row))
    return CMD_UNAVAILABLE;
  parse_args(row, call);
  if (!cmd_check_args(call.request, call.reply))
    return call.reply->bytes[2];
  if (!ranges_hold(row, call))
    return CMD_OUT_OF_RANGE;
  if (!guard_first && !guard_test(row))
    return CMD_UNAVAILABLE;
  return CMD_OK;
}

const char* event_text(const CmdRow& row, const CmdCall& call, char* buf, size_t size) {
  if (row.flags & kTextFromArg1) {
    std::snprintf(buf, size, "%.*s", static_cast<int>(call.args[1].text.size()), call.args[1].text.data());
    return buf;
  }
  return call.event_text[0] ? call.event_text : nullptr;
}

// After the handler: the status change of a success, the failure status, and S.
void complete(const CmdRow& row, CmdCall& call, uint8_t result) {
  CmdPacket* reply = call.reply;
  if (result != CMD_OK) {
    cmd_reply_status(result, reply);
    // These zero words keep the success shape. cmd_get_disk_space sets 2, so its failure carries
    // the status, two zero words, and then S when the row has kStatusAfterFailure.
    for (int i = 0; i < call.failure_words; i++)
      pkt_put_u32(reply, 0);
  }
  const bool with_word = result == CMD_OK ? !(row.flags & kNoStatusWord) : (row.flags & kStatusAfterFailure);
  char text[kDvrEventTextMax + 1];
  std::lock_guard<std::mutex> g(dvr_status_mutex());
  if (result == CMD_OK && (row.set_bits | row.clear_bits))
    dvr_status_notify(row.set_bits, row.set_bits | row.clear_bits, event_text(row, call, text, sizeof text));
  if (with_word)
    pkt_put_u32(reply, dvr_status_locked());
}

// A reply that does not fit with its checksum goes out as a bare 144.
void fit_reply(const CmdRow* row, CmdPacket* reply) {
  // The limit is the 3 header bytes plus kCmdPayloadMax; an overflow that the packet recorded as
  // an error also takes the bare-status path.
  if (reply->error == 0 && reply->wr <= 3 + kCmdPayloadMax)
    return;
  pkt_init_reply(reply);
  pkt_set_reply_status(reply, CMD_TOO_LARGE);
  if (row && (row->flags & kStatusAfterFailure))
    pkt_put_u32(reply, get_dvr_status());
}

uint8_t run(CmdPacket* request, CmdPacket* reply) {
  const uint8_t op = pkt_get_u8(request);
  if (!cmd_check_args(request, reply))
    return reply->bytes[2];
  const CmdRow* row = find_row(op);
  if (!row) {
    log_printf("%s: invalid opcode %d (%x)\n", "cmd_exec", op, op);
    return cmd_reply_status(CMD_NOT_SUPPORTED, reply);
  }
  CmdCall call;
  call.request = request;
  call.reply = reply;
  // A prepare failure is answered bare, with no failure words, no status change and no S.
  if (uint8_t st = prepare(*row, call))
    return cmd_reply_status(st, reply);
  CmdHandler h = g_override.load();
  uint8_t result = (h ? h : row->handler)(call);
  complete(*row, call, result);
  fit_reply(row, reply);
  return reply->bytes[2];
}

}  // namespace

// ---- the processor's own handlers -------------------------------------------

uint8_t cmd_get_version(CmdCall& c) {
  // The high half is 0x0105 and the low half is the build's low 16 bits, so build 7 gives
  // 0x01050007.
  pkt_put_u32(c.reply, (0x0105u << 16) | static_cast<uint16_t>(kFirmwareBuild));
  return CMD_OK;
}

uint8_t cmd_get_identity(CmdCall& c) {
  char text[24];
  std::snprintf(text, sizeof text, "S%u", static_cast<unsigned>(board.identity.model));
  pkt_put_u32(c.reply, kDvrSubscribed);
  pkt_put_str(c.reply, text);
  return CMD_OK;
}

uint8_t cmd_get_status(CmdCall&) { return CMD_OK; }

uint8_t cmd_subscribe(CmdCall& c) {
  std::lock_guard<std::mutex> g(dvr_status_mutex());
  return dvr_status_subscribe(static_cast<uint8_t>(c.args[0].num), static_cast<uint32_t>(c.args[1].num),
                              static_cast<uint16_t>(c.args[2].num));
}

uint8_t cmd_reserved(CmdCall&) { return CMD_NOT_SUPPORTED; }

uint8_t cmd_set_time(CmdCall& c) {
  set_system_time(static_cast<time_t>(c.args[0].num));
  return CMD_OK;
}

uint8_t cmd_get_time(CmdCall& c) {
  pkt_put_u32(c.reply, static_cast<uint32_t>(clock_wall_time()));
  return CMD_OK;
}

uint8_t cmd_disabled(CmdCall&) { return CMD_UNAVAILABLE; }

bool cmd_check_args(const CmdPacket* request, CmdPacket* reply) {
  const uint8_t e = request->error;
  if (e == 0 || e == CMD_TOO_LARGE)
    return true;
  // CMD_TOO_LARGE lets the request go on. A missing-data error becomes CMD_MISSING_ARGUMENT, and
  // any other error is replied as it is.
  cmd_reply_status(e == CMD_MISSING_DATA ? uint8_t(CMD_MISSING_ARGUMENT) : e, reply);
  return false;
}

uint8_t cmd_reply_status(uint8_t status, CmdPacket* reply) {
  if (status != CMD_OK)
    pkt_set_reply_status(reply, status);
  return status;
}

uint8_t cmd_exec(CmdPacket* request, CmdPacket* reply) {
  std::lock_guard<std::mutex> g(g_cmd_lock);
  return run(request, reply);
}

void cmd_set_handler_override(CmdHandler handler) { g_override.store(handler); }

bool cmd_opcode_known(uint8_t opcode) { return find_row(opcode) != nullptr; }
