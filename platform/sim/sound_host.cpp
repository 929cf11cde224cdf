// The simulated board's sound card: ALSA pointed at the configuration beside
// the executable. The card is ready when that configuration was selected and
// card 0 answers with the control plugin's driver name.
#include "platform/sound_host.h"
#include "platform/sim/sound_host_sim.h"

#include <alsa/asoundlib.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/sim/board_root.h"
#include "platform/platform_log.h"
#include "platform/sim/alsa/alsa_sim_names.h"

namespace {

std::mutex g_lock;
std::string g_config;  // the selected configuration, under g_lock

std::string executable_dir() {
  char path[PATH_MAX];
  // readlink writes no terminating NUL, so one byte is kept free for it; on failure the result is
  // "", and the configuration path becomes "/" plus the name.
  const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0)
    return {};
  path[n] = '\0';
  std::string p(path);
  const size_t slash = p.rfind('/');
  return slash == std::string::npos ? std::string() : p.substr(0, slash);
}

}  // namespace

int sound_host_configure() {
  const std::string conf = executable_dir() + "/" + kAlsaSimConfigName;
  const std::string root = board_root();
  std::lock_guard<std::mutex> lock(g_lock);
  // Cleared first, so any failed call leaves the card reported as not selected by
  // sound_host_card_ready.
  g_config.clear();
  if (::access(conf.c_str(), R_OK) != 0) {
    platform_logf("[Sound] no %s beside the executable: sound is off\n", kAlsaSimConfigName);
    return -1;
  }
  if (root.empty()) {
    platform_logf("[Sound] no board root: sound is off\n");
    return -1;
  }
  ::setenv("ALSA_CONFIG_PATH", conf.c_str(), 1);
  ::setenv("DVR_ROOT", root.c_str(), 1);
  // Recorded only after both variables are set, under the lock that sound_host_card_ready reads it
  // with.
  g_config = conf;
  return 0;
}

std::string sound_host_config_path() {
  std::lock_guard<std::mutex> lock(g_lock);
  return g_config;
}

bool sound_host_card_ready(std::string& why) {
  {
    std::lock_guard<std::mutex> lock(g_lock);
    const char* env = std::getenv("ALSA_CONFIG_PATH");
    // The card counts as selected only while the environment still names the file this process
    // selected; an empty record or a later change of ALSA_CONFIG_PATH fails here, before ALSA is
    // touched.
    if (g_config.empty() || env == nullptr || g_config != env) {
      why = "the simulated sound card is not selected";
      return false;
    }
  }
  snd_ctl_t* ctl = nullptr;
  // "hw:0" is resolved through whatever configuration ALSA_CONFIG_PATH names.
  int err = snd_ctl_open(&ctl, "hw:0", 0);
  if (err < 0) {
    why = std::string("card 0: ") + snd_strerror(err);
    return false;
  }
  snd_ctl_card_info_t* info = nullptr;
  // alloca storage lives until this function returns, so it needs no free.
  snd_ctl_card_info_alloca(&info);
  err = snd_ctl_card_info(ctl, info);
  // A card that answers under another driver name is not the simulated one; the reason then names
  // the driver that was found.
  const bool ours = err == 0 && std::strcmp(snd_ctl_card_info_get_driver(info), kAlsaSimDriver) == 0;
  if (!ours)
    why = err < 0 ? std::string("card 0: ") + snd_strerror(err)
                  : std::string("card 0 is \"") + snd_ctl_card_info_get_driver(info) + "\", not the simulated card";
  // The control handle is closed on both outcomes of the driver check.
  snd_ctl_close(ctl);
  return ours;
}
