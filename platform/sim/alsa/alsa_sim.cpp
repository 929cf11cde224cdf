#include "platform/sim/alsa/alsa_sim.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/board_root.h"

namespace {

// "0" as a number or a text.
bool card_is_zero(snd_config_t* n) {
  long value = -1;
  const char* text = nullptr;
  if (snd_config_get_integer(n, &value) == 0)
    return value == 0;
  if (snd_config_get_string(n, &text) == 0 && text != nullptr)
    return std::strcmp(text, "0") == 0;
  return false;
}

// The board root's state is made while the library loads, not by whichever
// thread opens a device first: the plugins are built without the thread
// sanitizer, which cannot see the guard of a first use inside them.
__attribute__((constructor)) void alsa_sim_load() { (void)board_root(); }

}  // namespace

int alsa_sim_parse_card(snd_config_t* conf, long* device) {
  snd_config_iterator_t i, next;
  snd_config_for_each(i, next, conf) {
    snd_config_t* n = snd_config_iterator_entry(i);
    const char* id = nullptr;
    if (snd_config_get_id(n, &id) < 0 || id == nullptr)
      continue;
    if (std::strcmp(id, "comment") == 0 || std::strcmp(id, "type") == 0 || std::strcmp(id, "hint") == 0)
      continue;
    if (std::strcmp(id, "card") == 0) {
      if (!card_is_zero(n)) {
        std::fprintf(stderr, "[sound sim] the simulated board has card 0 only\n");
        return -1;
      }
      continue;
    }
    if (device != nullptr && std::strcmp(id, "device") == 0) {
      const char* text = nullptr;
      if (snd_config_get_integer(n, device) == 0)
        continue;
      if (snd_config_get_string(n, &text) == 0 && text != nullptr && (text[0] == '0' || text[0] == '1') &&
          text[1] == '\0') {
        *device = text[0] - '0';
        continue;
      }
      std::fprintf(stderr, "[sound sim] bad device\n");
      return -1;
    }
    if (std::strcmp(id, "subdevice") == 0)
      continue;
    std::fprintf(stderr, "[sound sim] unknown field %s\n", id);
    return -1;
  }
  return 0;
}

void alsa_sim_board_root() {
  const char* root = std::getenv("DVR_ROOT");
  if (root != nullptr && *root != '\0' && board_root() != root)
    board_root_set(root);
}

bool write_all_at(int fd, const std::vector<uint8_t>& bytes, off_t offset) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::pwrite(fd, bytes.data() + done, bytes.size() - done, offset + off_t(done));
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return false;
    done += size_t(n);
  }
  return true;
}
