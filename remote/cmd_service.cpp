#include "remote/cmd_service.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "core/log.h"
#include "platform/cmd_server.h"
#include "remote/cmd_exec.h"
#include "remote/cmd_packet.h"
#include "remote/cmd_table.h"
#include "remote/cmdlink.h"

namespace {

// What the program's links ask for: status, subscription, clock, recording,
// playback, snapshot, the file list and the encoder switch. The opcodes come
// from the processor's table by name (a name it lacks stops the build).
constexpr uint8_t served(std::string_view name) { return cmd_table::row(name).op; }
constexpr uint8_t kServed[] = {
    served("CMD_GET_STATUS"),       served("CMD_SUBSCRIBE"),          served("CMD_SET_TIME"),
    served("CMD_START_RECORDING"),  served("CMD_STOP_RECORDING"),     served("CMD_PAUSE_RECORDING"),
    served("CMD_RESUME_RECORDING"), served("CMD_PLAY_FILE"),          served("CMD_STOP_PLAYBACK"),
    served("CMD_PAUSE_PLAYBACK"),   served("CMD_RESUME_PLAYBACK"),    served("CMD_TAKE_SNAPSHOT"),
    served("CMD_GET_FILE_COUNT"),   served("CMD_GET_FILE_NAME"),      served("CMD_USE_OFFBOARD_ENCODER"),
};

// The request frame of the datagram, decoded with its TYPE read; false when it is not a request.
bool take_request(std::span<const uint8_t> datagram, CmdPacket* request) {
  if (datagram.size() > kCmdPacketSize)
    return false;
  std::memcpy(request->bytes, datagram.data(), datagram.size());
  pkt_decode_frame(request, datagram.size());
  const uint8_t type = pkt_get_u8(request);
  return request->error == 0 && type == kCmdRequest;
}

void execute(CmdPacket* request, CmdPacket* reply) {
  pkt_init_reply(reply);
  const uint8_t opcode = request->rd < request->wr ? request->bytes[request->rd] : 0;
  if (cmd_service_serves(opcode))
    cmd_exec(request, reply);
  else
    pkt_set_reply_status(reply, CMD_NOT_SUPPORTED);
}

// The overlay thread's link: instance 2, opened at the thread's set-up and
// closed at its end; nothing is sent over it.
constexpr int kOverlayLinkInstance = 2;
CmdLink* g_overlay_link = nullptr;  // the overlay thread's own

}  // namespace

void cmd_service_overlay_link_open(const char* thread_name) {
  cmdlink_startup();
  const uint8_t st =
      cmdlink_open(kOverlayLinkInstance, cmdlink_server_port(), "127.0.0.1", kCmdLinkTimeoutMs, &g_overlay_link);
  if (st != CMD_OK)
    log_printf("%s: command link: %s\n", thread_name, cmdlink_strerror(st));
}

void cmd_service_overlay_link_close() {
  cmdlink_close(g_overlay_link);
  g_overlay_link = nullptr;
  cmdlink_cleanup();
}

bool cmd_service_serves(uint8_t opcode) {
  return std::find(std::begin(kServed), std::end(kServed), opcode) != std::end(kServed);
}

size_t cmd_service_answer(uint16_t from_port, std::span<const uint8_t> datagram, std::span<uint8_t> reply) {
  if (!cmdlink_port_is_link(from_port))
    return 0;
  CmdPacket request;
  if (!take_request(datagram, &request))
    return 0;
  CmdPacket answer;
  execute(&request, &answer);
  pkt_append_checksum(&answer);
  pkt_cobs_encode(&answer);
  auto frame = pkt_frame(&answer);
  if (frame.size() > reply.size())
    return 0;
  std::memcpy(reply.data(), frame.data(), frame.size());
  return frame.size();
}

int cmd_service_start() { return cmd_server_start(cmd_service_answer); }

void cmd_service_stop() { cmd_server_stop(); }
