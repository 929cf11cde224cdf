/*
 * Holds the helpers that both simulated ALSA plugins share: checking the card and device fields of
 * a plugin's configuration node, taking the board root from $DVR_ROOT, and keeping codec control
 * values in a text state file. A read scans the file line by line for "name=" and fills the reset
 * values channel by channel. A store rebuilds the whole file without the control's old line and
 * appends the new one. state_path refreshes the board root before it returns the path, so each
 * access follows the current board.
 */
#include "platform/sim/alsa/alsa_sim.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include "platform/sim/board_root.h"
#include "platform/fileio.h"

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

// The state file, a path of the board root. The board is looked up at each
// access: a process may go on to another board.
std::string state_path() {
  alsa_sim_board_root();
  return "/sim/mixer.state";
}

// Joins the values with commas, as {3,-1} gives "3,-1", the form that alsa_sim_control_values
// parses back.
std::string value_text(const std::vector<long>& v) {
  std::string t;
  for (size_t i = 0; i < v.size(); ++i) {
    if (i > 0)
      t += ',';
    t += std::to_string(v[i]);
  }
  return t;
}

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
    // When device is null (the control plugin), a device field falls through to the unknown-field
    // error below.
    if (device != nullptr && std::strcmp(id, "device") == 0) {
      const char* text = nullptr;
      if (snd_config_get_integer(n, device) == 0)
        continue;
      // As text, only a single "0" or "1" is accepted; an integer is stored as given and
      // range-checked by the PCM plugin's open.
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
  // Sets the root only when $DVR_ROOT is set, is not empty and differs from the current root.
  if (root != nullptr && *root != '\0' && board_root() != root)
    board_root_set(root);
}

std::vector<long> alsa_sim_control_values(const char* name, std::vector<long> reset, long min, long max) {
  std::vector<long> v = std::move(reset);
  std::string text;
  if (pf_read_file(state_path().c_str(), text) != 0)
    return v;
  const std::string key = std::string(name) + "=";
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos)
      end = text.size();
    // Matches "name=" at the start of a line; the first such line wins.
    if (text.compare(at, key.size(), key) == 0) {
      const char* p = text.c_str() + at + key.size();
      for (size_t ch = 0; ch < v.size(); ++ch) {
        char* next = nullptr;
        const long x = std::strtol(p, &next, 10);
        // Missing numbers leave the remaining channels at reset, and values are clamped: with
        // reset {0,0} and range 0..119, "10,200" gives {10,119}.
        if (next == p)
          break;
        v[ch] = x < min ? min : x > max ? max : x;
        p = *next == ',' ? next + 1 : next;
      }
      break;
    }
    at = end + 1;
  }
  return v;
}

int alsa_sim_control_store(const char* name, const std::vector<long>& values) {
  std::string text, out;
  // The read's result is not checked: the file then counts as empty and ends up holding only this
  // control's line.
  pf_read_file(state_path().c_str(), text);
  const std::string key = std::string(name) + "=";
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos)
      end = text.size();
    // Keeps every other non-empty line; this control's old line and any blank lines are dropped,
    // and its new line goes last.
    if (end > at && text.compare(at, key.size(), key) != 0)
      out += text.substr(at, end - at) + "\n";
    at = end + 1;
  }
  out += key + value_text(values) + "\n";
  return pf_write_file(state_path().c_str(), out) == 0 ? 0 : -EIO;
}
