/*
 * Builds, parses and frames command packets in place, all inside the packet's own 255 bytes. Byte
 * 0 is held for the leading COBS code, byte 1 is the type and byte 2 the opcode or status, and
 * arguments start at byte 3. Builders append at wr and parsers read at rd from byte 1 up to the
 * checksum at wr - 1. Any put or get that fails records only the first error and leaves both
 * cursors where they were. A sender runs init, puts, pkt_append_checksum, pkt_cobs_encode and
 * pkt_frame, and a receiver copies the frame in, runs pkt_decode_frame and then reads.
 */
#include "remote/cmd_packet.h"

#include <cstring>

namespace {

// The last index the payload and its checksum may reach: byte 254 is kept
// for the COBS delimiter, so a frame never exceeds 255 bytes.
constexpr size_t kLastDataIndex = 253;

struct StatusText {
  uint8_t code;
  const char* text;
};

constexpr StatusText kStatusTexts[] = {
    {CMD_OK, "no error"},
    {CMD_NOT_SUPPORTED, "command not supported"},
    {CMD_OUT_OF_RANGE, "command argument value outside legal range"},
    {CMD_MISSING_ARGUMENT, "missing command argument"},
    {CMD_UNAVAILABLE, "command unavailable in current DVR state"},
    {CMD_FILE_NOT_FOUND, "file not found"},
    {CMD_NO_MEMORY, "can't allocate memory"},
    {CMD_OPEN_FAILED, "can't open DVR communication interface"},
    {CMD_CLOSE_FAILED, "can't close DVR communication interface"},
    {CMD_SOCKET_FAILED, "can't create socket"},
    {CMD_BIND_FAILED, "socket bind failed"},
    {CMD_RECEIVER_FAILED, "failed to start bridge receiver"},
    {CMD_TRANSMITTER_FAILED, "failed to start bridge transmitter"},
    {CMD_MUTEX_FAILED, "can't create mutex"},
    {CMD_LOCK_FAILED, "lock closed or timeout"},
    {CMD_SOCKET_CLOSED, "socket closed or shutdown"},
    {CMD_TOO_LARGE, "command arguments too large"},
    {CMD_SEND_FAILED, "failed to send command to DVR"},
    {CMD_READ_ERROR, "socket closed or read error"},
    {CMD_SHORT_REPLY, "abnormally short reply packet"},
    {CMD_LONG_REPLY, "abnormally long reply packet"},
    {CMD_CHECKSUM, "receive checksum error"},
    {CMD_BAD_TYPE, "unexpected/unknown TYPE code in reply or event"},
    {CMD_MISSING_DATA, "missing expected data in DVR reply"},
    {CMD_STRING_TOO_SMALL, "string buffer too small to receive reply"},
    {CMD_TIMEOUT, "read timeout"},
    {CMD_BAD_EVENT, "unrecognized event type"},
};

// Only the first failure is kept, so a caller can run a whole sequence of puts or gets and test
// the error byte once at the end.
void set_error(CmdPacket* p, uint8_t code) {
  if (p->error == 0)
    p->error = code;
}

// Whether n more bytes fit at the write cursor.
bool fits(CmdPacket* p, size_t n) {
  // The last index written is wr + n - 1, and it must not pass 253. For example, at wr = 3 a run
  // of 251 bytes ends exactly at 253, while 252 bytes fail.
  if (static_cast<size_t>(p->wr) - 1 + n <= kLastDataIndex)
    return true;
  set_error(p, CMD_TOO_LARGE);
  return false;
}

// Low byte first: 0x1234 with n = 2 writes 0x34 and then 0x12.
void put_le(CmdPacket* p, uint64_t v, size_t n) {
  if (!fits(p, n))
    return;
  for (size_t i = 0; i < n; i++)
    p->bytes[p->wr++] = static_cast<uint8_t>(v >> (8 * i));
}

// The end of the payload: the checksum's index.
size_t payload_end(const CmdPacket* p) { return p->wr > 0 ? p->wr - 1u : 0u; }

bool can_read(CmdPacket* p, size_t n) {
  if (pkt_available(p) >= n)
    return true;
  set_error(p, CMD_MISSING_DATA);
  return false;
}

// A short payload yields 0 with rd unchanged, so later reads see the same position.
uint64_t get_le(CmdPacket* p, size_t n) {
  if (!can_read(p, n))
    return 0;
  uint64_t v = 0;
  for (size_t i = 0; i < n; i++)
    v |= static_cast<uint64_t>(p->bytes[p->rd++]) << (8 * i);
  return v;
}

// The length of the string at the read cursor with its terminator, 0 when
// no terminator lies before the checksum.
size_t string_length(const CmdPacket* p) {
  // The scan stops before payload_end, so a zero checksum byte is never taken as a terminator.
  size_t end = payload_end(p);
  for (size_t i = p->rd; i < end; i++)
    if (p->bytes[i] == 0)
      return i - p->rd + 1;
  return 0;
}

// Whether the COBS codes from byte 0 form a chain that ends exactly at the
// delimiter index n (every code non-zero and inside the frame).
bool cobs_chain_valid(const CmdPacket* p, size_t n) {
  // Example with n = 5: a code of 2 at byte 0 jumps to byte 2, and a code of 3 there lands on 5,
  // which is valid. A code that would overshoot n, or a code of 0, rejects the frame.
  size_t at = 0;
  while (at < n) {
    uint8_t code = p->bytes[at];
    if (code == 0 || at + code > n)
      return false;
    at += code;
  }
  return at == n;
}

// Undoes the coding of bytes 0..n-1 (a valid chain): every code position
// after byte 0 becomes the 0x00 it stands for.
void cobs_decode(CmdPacket* p, size_t n) {
  // Byte 0 is only the leading code, and data starts at byte 1, so decoding begins at the position
  // that code points to.
  size_t at = p->bytes[0];
  while (at < n) {
    size_t next = at + p->bytes[at];
    p->bytes[at] = 0;
    at = next;
  }
}

}  // namespace

const char* cmdlink_strerror(int status) {
  for (const auto& s : kStatusTexts)
    if (s.code == status)
      return s.text;
  return "unknown error";
}

// rd starts at 1 so that a parser reads the type byte first. Byte 0 is filled in later by
// pkt_cobs_encode.
void pkt_init(CmdPacket* p, uint8_t type, uint8_t code) {
  p->bytes[0] = 0;
  p->bytes[1] = type;
  p->bytes[2] = code;
  p->wr = 3;
  p->rd = 1;
  p->error = 0;
}

void pkt_init_request(CmdPacket* p, uint8_t opcode) { pkt_init(p, kCmdRequest, opcode); }
void pkt_init_reply(CmdPacket* p) { pkt_init(p, kCmdReply, CMD_OK); }
void pkt_init_event(CmdPacket* p, uint8_t event_code) { pkt_init(p, kCmdEvent, event_code); }

// Only the header bytes survive, and a sticky error from earlier puts is kept.
void pkt_set_reply_status(CmdPacket* p, uint8_t status) {
  p->wr = 3;
  p->bytes[2] = status;
}

void pkt_put_u8(CmdPacket* p, uint8_t v) { put_le(p, v, 1); }
void pkt_put_u16(CmdPacket* p, uint16_t v) { put_le(p, v, 2); }
void pkt_put_u32(CmdPacket* p, uint32_t v) { put_le(p, v, 4); }
void pkt_put_u64(CmdPacket* p, uint64_t v) { put_le(p, v, 8); }

void pkt_put_bytes(CmdPacket* p, const void* data, size_t n) {
  if (!fits(p, n))
    return;
  if (n > 0)
    std::memcpy(p->bytes + p->wr, data, n);
  p->wr = static_cast<uint8_t>(p->wr + n);
}

void pkt_put_str(CmdPacket* p, std::string_view text) {
  if (!fits(p, text.size() + 1))
    return;
  if (!text.empty())
    std::memcpy(p->bytes + p->wr, text.data(), text.size());
  p->wr = static_cast<uint8_t>(p->wr + text.size());
  p->bytes[p->wr++] = 0;
}

size_t pkt_room(const CmdPacket* p) {
  // With wr = 3, used is 2 and the room is 253 - 2 - 1 = 250, which is kCmdPayloadMax.
  size_t used = static_cast<size_t>(p->wr) - 1;
  return used >= kLastDataIndex ? 0 : kLastDataIndex - used - 1;
}

uint8_t pkt_get_u8(CmdPacket* p) { return static_cast<uint8_t>(get_le(p, 1)); }
uint16_t pkt_get_u16(CmdPacket* p) { return static_cast<uint16_t>(get_le(p, 2)); }
uint32_t pkt_get_u32(CmdPacket* p) { return static_cast<uint32_t>(get_le(p, 4)); }
uint64_t pkt_get_u64(CmdPacket* p) { return get_le(p, 8); }

void pkt_get_bytes(CmdPacket* p, void* dst, size_t n) {
  if (!can_read(p, n))
    return;
  if (dst && n > 0)
    std::memcpy(dst, p->bytes + p->rd, n);
  p->rd = static_cast<uint8_t>(p->rd + n);
}

std::string_view pkt_get_str(CmdPacket* p) {
  size_t n = string_length(p);
  if (n == 0) {
    set_error(p, CMD_MISSING_DATA);
    return {};
  }
  // The view points into the packet's bytes, so it is valid only while the packet is unchanged.
  // Its length excludes the terminator.
  std::string_view s(reinterpret_cast<const char*>(p->bytes + p->rd), n - 1);
  p->rd = static_cast<uint8_t>(p->rd + n);
  return s;
}

void pkt_copy_str(CmdPacket* p, char* dst, size_t capacity) {
  size_t n = string_length(p);
  if (n == 0) {
    set_error(p, CMD_MISSING_DATA);
    return;
  }
  // A string that does not fit leaves dst untouched but is still skipped. The same skip happens
  // when dst is null or capacity is 0.
  if (dst && capacity > 0) {
    if (n > capacity)
      set_error(p, CMD_STRING_TOO_SMALL);
    else
      std::memcpy(dst, p->bytes + p->rd, n);
  }
  p->rd = static_cast<uint8_t>(p->rd + n);
}

size_t pkt_available(const CmdPacket* p) {
  size_t end = payload_end(p);
  return p->rd < end ? end - p->rd : 0;
}

uint8_t pkt_sum(const CmdPacket* p) {
  uint8_t sum = 0;
  // Sums from the type byte through wr - 1; byte 0 (the COBS code) is left out.
  for (size_t i = 1; i < p->wr; i++)
    sum = static_cast<uint8_t>(sum + p->bytes[i]);
  return sum;
}

void pkt_append_checksum(CmdPacket* p) {
  // Appending the negated sum makes the total zero mod 256. For example, a sum of 0x40 gets 0xC0,
  // and 0x40 + 0xC0 = 0x100.
  if (p->error == 0)
    pkt_put_u8(p, static_cast<uint8_t>(-pkt_sum(p)));
}

void pkt_verify_checksum(CmdPacket* p) {
  if (p->error == 0 && pkt_sum(p) != 0)
    set_error(p, CMD_CHECKSUM);
}

void pkt_cobs_encode(CmdPacket* p) {
  // The builders keep a packet within bytes 1..253, so no block reaches the
  // 254 non-zero bytes that would need a 0xFF code.
  size_t code_at = 0;
  uint8_t code = 1;
  // Example with bytes {_, 0x40, 0x00, 0x05} and wr = 4: byte 0 becomes 2, byte 2 becomes 2, and
  // then the 0x00 delimiter is written at byte 4.
  for (size_t i = 1; i < p->wr; i++) {
    if (p->bytes[i] == 0) {
      p->bytes[code_at] = code;
      code_at = i;
      code = 1;
    } else {
      code++;
    }
  }
  p->bytes[code_at] = code;
  if (p->wr < kCmdPacketSize)
    p->bytes[p->wr] = 0;
}

std::span<const uint8_t> pkt_frame(const CmdPacket* p) {
  // The span covers wr + 1 bytes, so it includes the delimiter.
  size_t n = p->wr < kCmdPacketSize ? p->wr + 1u : kCmdPacketSize;
  return {p->bytes, n};
}

void pkt_decode_frame(CmdPacket* p, size_t len) {
  // Forcing the last byte to 0 keeps the scan for the delimiter inside the buffer.
  p->bytes[kCmdPacketSize - 1] = 0;
  size_t n = 0;
  while (n < kCmdPacketSize && p->bytes[n] != 0)
    n++;
  p->error = 0;
  p->rd = 1;
  p->wr = static_cast<uint8_t>(n);
  // The first zero must be the frame's final byte. A zero earlier in the frame, or a missing one,
  // makes the lengths disagree.
  if (len == 0 || n != len - 1) {
    p->error = CMD_LONG_REPLY;
    return;
  }
  // The smallest valid frame needs 4 bytes before the delimiter: the code, type, status and
  // checksum.
  if (n <= 3) {
    p->error = CMD_SHORT_REPLY;
    return;
  }
  if (!cobs_chain_valid(p, n)) {
    p->error = CMD_LONG_REPLY;
    return;
  }
  cobs_decode(p, n);
  pkt_verify_checksum(p);
}
