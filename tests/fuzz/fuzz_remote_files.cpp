// Fuzzes the file, storage and metadata commands with their real handlers on
// a board whose SD card is mounted, holding recordings, a file at its top and
// a link that leads out of it. The input is a run of requests: an opcode
// choice, a payload length and the payload. After each input the remote file
// is closed: then no writer and no descriptor may be left on the card, the
// file the link leads to must be whole, and no name may have appeared in the
// board's root or beside the mount points.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "core/param_block.h"
#include "core/remote_files_shared.h"
#include "platform/sim/board_root.h"
#include "platform/sim/board_init.h"
#include "platform/sim/card.h"
#include "record/filesys.h"
#include "remote/cmd_exec.h"
#include "remote/cmd_packet.h"
#include "tests/fuzz/scratch_dir.h"
#include "ui/ui_storage.h"

namespace {

constexpr uint8_t kOps[] = {24, 25, 26, 45, 46, 48, 49, 50, 51, 52, 53, 54, 55, 56, 57, 58, 59};
constexpr const char* kCanary = "canary";

std::string g_root;
std::string g_outside;  // the names beside the card, as set up
int g_descriptors = 0;

std::string read_text(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

void write_text(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// The names in the board's root and beside the mount points (the simulated
// board writes its screens and logs into its own folder meanwhile).
std::string outside_names() {
  std::string all;
  const std::string dirs[] = {g_root, g_root + "/media"};
  for (const std::string& dir : dirs) {
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir, ec))
      all += e.path().string() + "\n";
  }
  return all;
}

// Descriptors open on files of the card.
int open_descriptors() {
  const std::string card = sim_card_host_dir();
  int n = 0;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    std::error_code link_ec;
    const std::string target = std::filesystem::read_symlink(e.path(), link_ec).string();
    n += target.compare(0, card.size(), card) == 0 ? 1 : 0;
  }
  return n;
}

bool setup() {
  static bool done = false;
  if (done)
    return true;
  const std::string& dir = fuzz_scratch_dir("remote-files");
  if (dir.empty())
    return false;
  g_root = dir + "/board";
  if (sim_board_init(g_root, SimBoardOptions{}) != 0 || board_root_set(g_root.c_str()) != 0)
    return false;
  sim_card_install();  // the card alone: no board thread outlives the run
  filesys_reset();
  ui_set_started(true);
  static ParamBlock params{};
  params.recording_storage_device = kStorageMmc;
  for (int i = 0; i < 3 && !filesys_is_mounted(kSourceSdCard); i++)
    fileSysTick(&params);
  if (!filesys_is_mounted(kSourceSdCard))
    return false;
  const std::string card = sim_card_host_dir();
  std::filesystem::create_directories(card + "/DCIM/folder.mp4");
  write_text(card + "/DCIM/20260101-000.mp4", std::string(600, 'v'));
  write_text(card + "/DCIM/20260101-001.ts", "ts");
  write_text(card + "/DCIM/a.jpg", "jpg");
  write_text(card + "/top.bin", "top");
  write_text(g_root + "/canary.txt", kCanary);
  std::error_code ec;
  std::filesystem::create_symlink(std::filesystem::relative(g_root + "/canary.txt", card + "/DCIM"),
                                  card + "/DCIM/link.mp4", ec);
  sim_card_rescan();
  g_outside = outside_names();
  g_descriptors = open_descriptors();
  done = true;
  return true;
}

void run_request(uint8_t op, const uint8_t* payload, size_t n) {
  CmdPacket request{};
  pkt_init_request(&request, op);
  pkt_put_bytes(&request, payload, n);
  pkt_append_checksum(&request);
  request.rd = 2;  // where the frame check and the TYPE byte leave it: at the opcode
  CmdPacket reply;
  pkt_init_reply(&reply);
  cmd_exec(&request, &reply);
  if (reply.wr > kCmdPacketSize - 1 || reply.bytes[1] != kCmdReply)
    std::abort();
}

int card_writers() {
  FilesysLock guard("fuzz", __LINE__);
  return filesys_slot(0)->writers;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!setup())
    std::abort();
  size_t at = 0;
  while (at + 2 <= size) {
    const uint8_t op = kOps[data[at] % sizeof kOps];
    size_t n = data[at + 1];
    at += 2;
    if (n > size - at)
      n = size - at;
    if (n > kCmdPayloadMax - 1)
      n = kCmdPayloadMax - 1;
    run_request(op, data + at, n);
    at += n;
  }
  remote_file_close();
  const char* broken = card_writers() != 0                               ? "a writer is left on the card"
                       : read_text(g_root + "/canary.txt") != kCanary    ? "the file outside the card changed"
                       : outside_names() != g_outside                    ? "a name appeared beside the card"
                       : open_descriptors() != g_descriptors             ? "a descriptor is left open"
                                                                         : nullptr;
  if (broken) {
    std::fprintf(stderr, "fuzz_remote_files: %s\n", broken);
    std::abort();
  }
  return 0;
}
