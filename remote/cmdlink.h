// The command link client: command protocol requests (cmd_packet.h) sent as
// UDP datagrams to the command server on the loopback interface, one reply
// awaited for each. Used by the controller emulation (instance 0) and the
// overlay thread (instance 2, which opens and closes a link but sends
// nothing over it).
//
// A link has two sockets bound to 127.0.0.1: the request socket, which sends
// requests to the server and takes its replies, and the notification socket,
// where status events arrive after a subscription. Instance n > 0 binds the
// ports base + 2n and base + 2n + 1, where the base is the server's port;
// instance 0 lets the system pick them. The sockets are never connected:
// replies are taken only from the server's address (and, on the request
// socket, from the socket itself, which is how a cancel wakes a receiver).
//
// Every call answers a CmdStatus (cmd_packet.h; its text: cmdlink_strerror).
// A wrapper leaves its outputs untouched unless it answers 0. Every call
// accepts a link that failed to open (nullptr): 128, nothing sent.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <semaphore>

#include "remote/cmd_packet.h"

// The server's port when the board names none ("command_port").
constexpr int kCmdLinkDefaultPort = 12200;
// The reply time-out both of the program's links use.
constexpr int kCmdLinkTimeoutMs = 2000;
// Holds any identity text "S%d" of a 32-bit model number with its terminator.
constexpr size_t kCmdLinkIdentitySize = 16;
// Data bytes per upload request.
constexpr size_t kCmdLinkUploadPiece = 240;
// The largest instance number (instance 3 binds base + 6 and base + 7).
constexpr int kCmdLinkMaxInstance = 3;

// One of a link's sockets.
struct CmdLinkSocket {
  std::atomic<int> fd{-1};
  std::mutex recv_lock;  // one receiver at a time (a second gets 135 at once)
  std::atomic<bool> closing{false};
  std::atomic<bool> receiving{false};
  std::counting_semaphore<64> cancelled{0};  // posted by a receiver that saw the closing flag
  uint16_t port = 0;                         // local port, host order, read back after binding
};

// A link: owned by the caller between cmdlink_open and cmdlink_close.
struct CmdLink {
  CmdLinkSocket request;
  CmdLinkSocket notify;
  std::mutex request_lock;  // one request/reply exchange at a time
  int timeout_ms = kCmdLinkTimeoutMs;
  sockaddr_in peer{};       // the server
  uint8_t instance = 0;
};

// The library's use count; callers pair them around cmdlink_open/close.
int cmdlink_startup();
int cmdlink_cleanup();
// The server's port on this board ("command_port", default 12200).
int cmdlink_server_port();

// Opens instance (0..3) to the server at address (nullptr: 127.0.0.1) and
// port, with a reply time-out in ms. 0 and the link, or the failure (6, 2 for
// an instance above 3 or an address that is not a dotted IPv4 address, 130,
// 131) and *out = nullptr.
uint8_t cmdlink_open(int instance, int port, const char* address, int timeout_ms, CmdLink** out);
// Unsubscribes, cancels both receivers and frees the link. 0; nullptr is fine.
uint8_t cmdlink_close(CmdLink* link);
// Frees the link without a word to the server.
void cmdlink_free(CmdLink* link);

// Opens one socket: bound to 127.0.0.1 at local_port (0: the system picks),
// announced to the server with one empty datagram to 127.0.0.1 at
// announce_port. 0, or 130/131 with the socket closed again.
uint8_t cmdlink_socket_open(CmdLinkSocket* s, uint16_t local_port, uint16_t announce_port);
void cmdlink_socket_close(CmdLinkSocket* s);

// Sends the request (built with pkt_init_request and its arguments) and
// receives the reply into reply: the reply's status, its read cursor on the
// first payload byte; or the link's own failure (135, 136, 144, 145, 160-167).
// Datagrams already waiting on the request socket are dropped first.
uint8_t cmdlink_transfer(CmdLink* link, CmdPacket* request, CmdPacket* reply);
// Receives one datagram longer than 3 bytes from the peer (from any sender
// when peer is nullptr) within one deadline of timeout_ms (-1: none): 0 with
// its length, 135 (another receiver), 136 (cancelled), 160, 167.
uint8_t cmdlink_recv(CmdLinkSocket* s, const sockaddr_in* peer, uint8_t* buf, size_t* len, int timeout_ms);
// Ends a receive blocked on the socket, from any thread (it answers 136), and
// every later one. 0, or 167 when no receiver confirmed within the link's
// default time-out.
uint8_t cmdlink_cancel(CmdLinkSocket* s);

// Waits for one datagram on the notification socket: a status event (TYPE
// 0x80, event 1) stores the status word, the changed bits and its text (166
// when the text does not fit, nothing stored); any other datagram answers 0
// with nothing stored.
uint8_t cmdlink_wait_event(CmdLink* link, uint32_t* status, uint32_t* changed, char* text, size_t capacity,
                           int timeout_ms);
// Uploads an overlay image to a slot: 70, then 71 in pieces of 240 bytes,
// then 72 with flag. A length outside 1..65535 answers 2, nothing sent; the
// first failure ends it.
uint8_t cmdlink_upload(CmdLink* link, uint8_t slot, uint8_t flag, const uint8_t* data, size_t length);

// Whether a local port belongs to one of the process's open link sockets
// (the command server answers only those).
bool cmdlink_port_is_link(uint16_t port);

// One wrapper per opcode. Names of files and texts given as outputs are
// copied with their capacity (166 when they do not fit); a null name buffer
// takes nothing.
uint8_t cmdlink_get_version(CmdLink* link, uint32_t* version);
uint8_t cmdlink_get_identity(CmdLink* link, uint32_t* flags, char* text, size_t capacity);
uint8_t cmdlink_get_status(CmdLink* link, uint32_t* status);
// Slot = the link's instance, the mask (0 unsubscribes) and the notification port.
uint8_t cmdlink_subscribe(CmdLink* link, uint32_t mask);
uint8_t cmdlink_set_display_mode(CmdLink* link, uint8_t mode);
uint8_t cmdlink_get_display_mode(CmdLink* link, uint8_t* mode);
uint8_t cmdlink_set_time(CmdLink* link, uint32_t seconds);
uint8_t cmdlink_get_time(CmdLink* link, uint32_t* seconds);
uint8_t cmdlink_start_recording(CmdLink* link, uint8_t storage, uint8_t format, uint16_t kbps, char* name,
                                size_t capacity);
uint8_t cmdlink_stop_recording(CmdLink* link);
uint8_t cmdlink_pause_recording(CmdLink* link);
uint8_t cmdlink_resume_recording(CmdLink* link);
uint8_t cmdlink_set_play_speed(CmdLink* link, int16_t step);
uint8_t cmdlink_play_file(CmdLink* link, uint8_t storage, const char* name);
uint8_t cmdlink_stop_playback(CmdLink* link);
uint8_t cmdlink_pause_playback(CmdLink* link);
uint8_t cmdlink_resume_playback(CmdLink* link);
uint8_t cmdlink_seek(CmdLink* link, uint8_t direction);
uint8_t cmdlink_get_seek_state(CmdLink* link, uint8_t* state);
uint8_t cmdlink_take_snapshot(CmdLink* link, uint8_t storage, uint8_t quality, char* name, size_t capacity);
uint8_t cmdlink_get_file_count(CmdLink* link, uint8_t storage, uint32_t* count);
uint8_t cmdlink_get_file_name(CmdLink* link, uint8_t storage, uint32_t index, char* name, size_t capacity);
uint8_t cmdlink_delete_file(CmdLink* link, uint8_t storage, const char* name);
uint8_t cmdlink_rename_file(CmdLink* link, uint8_t storage, const char* old_name, const char* new_name);
uint8_t cmdlink_set_osd_text(CmdLink* link, uint8_t slot, const char* text);
uint8_t cmdlink_set_osd_position(CmdLink* link, uint8_t slot, uint16_t y, uint16_t x);
uint8_t cmdlink_set_osd_enable(CmdLink* link, uint8_t slot, uint8_t font);
uint8_t cmdlink_set_osd_background(CmdLink* link, uint8_t slot, uint8_t style);
// A date format above 13 answers 2, nothing sent.
uint8_t cmdlink_set_osd_date_time_format(CmdLink* link, uint8_t date_format, uint8_t time_format);
uint8_t cmdlink_get_osd_date_time_format(CmdLink* link, uint8_t* date_format, uint8_t* time_format);
uint8_t cmdlink_get_osd_entry(CmdLink* link, uint8_t slot, uint8_t* font, uint8_t* style, uint16_t* y,
                              uint16_t* x);
uint8_t cmdlink_upload_begin(CmdLink* link, uint8_t slot, uint16_t size);
uint8_t cmdlink_upload_data(CmdLink* link, uint8_t slot, uint16_t offset, const uint8_t* data, size_t n);
uint8_t cmdlink_upload_apply(CmdLink* link, uint8_t slot, uint8_t flag);
uint8_t cmdlink_set_picture_control(CmdLink* link, uint8_t control, uint8_t value);
uint8_t cmdlink_get_picture_control(CmdLink* link, uint8_t control, uint8_t* value);
uint8_t cmdlink_set_capture_standard(CmdLink* link, uint8_t standard, uint8_t interpolate, uint8_t rate_code);
uint8_t cmdlink_get_capture_standard(CmdLink* link, uint8_t* standard, uint8_t* interpolate, uint8_t* rate_code);
uint8_t cmdlink_set_audio_input(CmdLink* link, uint8_t input);
uint8_t cmdlink_set_audio_volume(CmdLink* link, uint8_t channels, uint8_t volume);
uint8_t cmdlink_set_audio_mute(CmdLink* link, uint8_t bits, uint8_t on);
uint8_t cmdlink_set_audio_agc(CmdLink* link, uint8_t channels, uint8_t on);
uint8_t cmdlink_get_audio_settings(CmdLink* link, uint8_t settings[7]);
uint8_t cmdlink_set_encoder_counts(CmdLink* link, uint8_t unit, uint32_t counts);
uint8_t cmdlink_get_encoder_counts(CmdLink* link, uint8_t unit, uint32_t* counts);
uint8_t cmdlink_set_encoder_scalar(CmdLink* link, uint8_t unit, uint64_t scalar);
uint8_t cmdlink_use_offboard_encoder(CmdLink* link, uint8_t unit, uint8_t on);
uint8_t cmdlink_get_encoder(CmdLink* link, uint8_t unit, uint64_t* scalar, uint8_t* offboard);

// (Until the link client is merged: the overlay thread's calls as they were.)
int cmdlink_open(int instance, const char* host, int port, int timeout_ms);
void cmdlink_close(int handle);
