/*
 * Passes the board's sound control words to the PCM plugin already loaded in this process. The
 * plugin's file is found among the loaded objects by the ending of its name, and a handle to it is
 * taken without loading anything. Its dvrsim_sound_control entry then gets the action and the
 * milliseconds.
 */
#include "platform/sim/sound_sim.h"

#include <dlfcn.h>
#include <link.h>

#include <cstdint>
#include <cstring>

#include "platform/sim/control.h"

namespace {

constexpr const char* kPcmPlugin = "libasound_module_pcm_dvrsim.so";

// The loaded PCM plugin's path (it is loaded once a device was opened).
int find_plugin(struct dl_phdr_info* info, size_t, void* data) {
  const char* name = info->dlpi_name;
  const size_t len = name ? std::strlen(name) : 0;
  const size_t want = std::strlen(kPcmPlugin);
  // Matched as a suffix, so the plugin counts whatever directory it was loaded from; returning 1
  // ends the walk at the first match.
  if (len >= want && std::strcmp(name + len - want, kPcmPlugin) == 0) {
    *static_cast<std::string*>(data) = name;
    return 1;
  }
  return 0;
}

using ControlFn = int (*)(const char*, int64_t);

}  // namespace

int sim_sound_control(const std::vector<std::string>& w, std::string& reply) {
  int ms = 0;
  const bool xrun = w.size() == 2 && w[1] == "xrun";
  const bool timed = w.size() == 3 && (w[1] == "stall" || w[1] == "lag");
  if (!xrun && !timed) {
    reply = "usage: sound xrun | sound stall MS | sound lag MS";
    return -1;
  }
  if (timed && sim_control_number(w[2], 1, 60000, ms, reply) != 0)
    return -1;
  std::string path;
  dl_iterate_phdr(find_plugin, &path);
  // RTLD_NOLOAD returns a handle only to an object that is already loaded, and the dlclose below
  // drops the reference this adds.
  void* lib = path.empty() ? nullptr : dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
  auto fn = lib ? reinterpret_cast<ControlFn>(dlsym(lib, "dvrsim_sound_control")) : nullptr;
  // No plugin, no symbol or a nonzero result all give the same reply; ms stays 0 for xrun.
  const int rc = fn ? fn(xrun ? "xrun" : w[1].c_str(), ms) : -1;
  if (lib)
    dlclose(lib);
  if (rc != 0) {
    reply = "no sound device is open";
    return -1;
  }
  return 0;
}
