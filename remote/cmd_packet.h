// Command packets of the remote protocol: a 255-byte record with a type byte,
// an opcode or status byte, little-endian arguments and a zero-sum checksum,
// sent COBS-coded and ended by one 0x00. Builders and parsers record the first
// error in the packet's sticky error byte; callers test it once at the end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

constexpr size_t kCmdPacketSize = 255;
// The largest payload a packet carries with its checksum (a frame of 255
// bytes with its delimiter).
constexpr size_t kCmdPayloadMax = 250;

enum CmdType : uint8_t { kCmdRequest = 0x00, kCmdReply = 0x40, kCmdEvent = 0x80 };

// The one-byte result codes of replies and client calls.
enum CmdStatus : uint8_t {
  CMD_OK = 0,
  CMD_NOT_SUPPORTED = 1,
  CMD_OUT_OF_RANGE = 2,
  CMD_MISSING_ARGUMENT = 3,
  CMD_UNAVAILABLE = 4,
  CMD_FILE_NOT_FOUND = 5,
  CMD_NO_MEMORY = 6,
  CMD_OPEN_FAILED = 128,
  CMD_CLOSE_FAILED = 129,
  CMD_SOCKET_FAILED = 130,
  CMD_BIND_FAILED = 131,
  CMD_RECEIVER_FAILED = 132,
  CMD_TRANSMITTER_FAILED = 133,
  CMD_MUTEX_FAILED = 134,
  CMD_LOCK_FAILED = 135,
  CMD_SOCKET_CLOSED = 136,
  CMD_TOO_LARGE = 144,
  CMD_SEND_FAILED = 145,
  CMD_READ_ERROR = 160,
  CMD_SHORT_REPLY = 161,
  CMD_LONG_REPLY = 162,
  CMD_CHECKSUM = 163,
  CMD_BAD_TYPE = 164,
  CMD_MISSING_DATA = 165,
  CMD_STRING_TOO_SMALL = 166,
  CMD_TIMEOUT = 167,
  CMD_BAD_EVENT = 168,
  CMD_FILE_IO = 169,
  CMD_NO_VIDEO = 170,
};

struct CmdPacket {
  uint8_t bytes[kCmdPacketSize];
  uint8_t error;  // 0 or the first CmdStatus met (sticky)
  uint8_t rd;     // read cursor
  uint8_t wr;     // write cursor: position after the last byte written
};

// The text of a status code ("unknown error" for codes without one).
const char* cmdlink_strerror(int status);

// Starters: write cursor at byte 3, error cleared.
void pkt_init(CmdPacket* p, uint8_t type, uint8_t code);
void pkt_init_request(CmdPacket* p, uint8_t opcode);
void pkt_init_reply(CmdPacket* p);
void pkt_init_event(CmdPacket* p, uint8_t event_code);
// Drops the payload written so far and sets the status byte; the error stays.
void pkt_set_reply_status(CmdPacket* p, uint8_t status);

// Builders (144 and nothing written when the bytes would not fit).
void pkt_put_u8(CmdPacket* p, uint8_t v);
void pkt_put_u16(CmdPacket* p, uint16_t v);
void pkt_put_u32(CmdPacket* p, uint32_t v);
void pkt_put_u64(CmdPacket* p, uint64_t v);
void pkt_put_bytes(CmdPacket* p, const void* data, size_t n);
void pkt_put_str(CmdPacket* p, std::string_view text);
// Bytes still free for the payload (the checksum's byte kept back).
size_t pkt_room(const CmdPacket* p);

// Parsers (165 and nothing moved when the payload is too short).
uint8_t pkt_get_u8(CmdPacket* p);
uint16_t pkt_get_u16(CmdPacket* p);
uint32_t pkt_get_u32(CmdPacket* p);
uint64_t pkt_get_u64(CmdPacket* p);
// Copies n bytes into dst, or skips them when dst is null.
void pkt_get_bytes(CmdPacket* p, void* dst, size_t n);
// The string in place ("" on an error).
std::string_view pkt_get_str(CmdPacket* p);
// Copies the string with its terminator into dst (166 when it does not fit).
void pkt_copy_str(CmdPacket* p, char* dst, size_t capacity);
// Payload bytes left before the checksum.
size_t pkt_available(const CmdPacket* p);

// Checksum.
uint8_t pkt_sum(const CmdPacket* p);
void pkt_append_checksum(CmdPacket* p);
void pkt_verify_checksum(CmdPacket* p);

// COBS coding in place: the frame to send is bytes 0..wr (wr + 1 bytes).
void pkt_cobs_encode(CmdPacket* p);
std::span<const uint8_t> pkt_frame(const CmdPacket* p);
// Checks and decodes a received frame of len bytes (its delimiter included)
// already copied into bytes; the error byte tells the result.
void pkt_decode_frame(CmdPacket* p, size_t len);
