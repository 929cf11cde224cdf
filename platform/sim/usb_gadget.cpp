// The simulated USB device port: gadget module, its state file, the host and the frame counter.
#include "platform/sim/usb_gadget.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>

#include "platform/sim/board_root.h"
#include "platform/sim/board_settings.h"
#include "platform/clock.h"
#include "platform/fileio.h"
#include "platform/regs.h"
#include "platform/sim/regs_sim.h"
#include "platform/shell.h"
#include "platform/sim/shell_sim.h"
#include "platform/sim/control.h"

namespace {

constexpr const char* kModule = "g_mass_storage";
constexpr const char* kGadgetDir = "/sys/devices/platform/musb-davinci/musb-hdrc/gadget";
// The frame number has 11 bits and wraps, for example 2046 plus 3 gives 2049 & 0x7FF = 1.
constexpr uint32_t kFrameMask = 0x7FF;

// Shared by the shell handlers, the register hook and the control word; every field is read and
// written only under lock. loads counts successful loads since install, and rmmod leaves it alone.
struct UsbState {
  std::mutex lock;
  bool loaded = false;
  std::map<std::string, std::string> params;
  int loads = 0;
  bool host = false;
  // The frame number and when it was last advanced (monotonic ms).
  uint32_t frame = 0;
  int64_t frame_ms = 0;
};

// Function-local static, built on first use.
UsbState& usb() {
  static UsbState s;
  return s;
}

// The only parameter names modprobe accepts; any other key fails the whole load.
const std::set<std::string>& known_params() {
  static const std::set<std::string> k = {"file",      "ro",        "removable",     "cdrom",   "stall",
                                          "luns",      "nofua",     "idVendor",      "idProduct", "bcdDevice",
                                          "iManufacturer", "iProduct", "iSerialNumber"};
  return k;
}

// The state file as the kernel shows it: the backing file and a line feed.
int write_lun_file(const std::string& backing) {
  // Returns -1 when there is no board root. An empty backing name writes "\n" alone, the empty
  // medium.
  const std::string root = board_root();
  if (root.empty())
    return -1;
  const std::string dir = root + kGadgetDir;
  std::error_code ec;
  // The lun0 folder must exist before the state file is written; an error here is ignored and
  // shows up in the write's result.
  std::filesystem::create_directories(dir + "/lun0", ec);
  return pf_write_file(kSimGadgetLunFile, backing + "\n");
}

// Removes the whole gadget folder with the state file in it; errors are ignored.
void remove_lun_file() {
  const std::string root = board_root();
  std::error_code ec;
  if (!root.empty())
    std::filesystem::remove_all(root + kGadgetDir, ec);
}

int sh_modprobe(const std::vector<std::string>& argv, std::string& out) {
  if (argv.size() < 2 || argv[1] != kModule) {
    out = "modprobe: FATAL: Module " + (argv.size() < 2 ? std::string("") : argv[1]) + " not found.\n";
    return 1;
  }
  std::map<std::string, std::string> params;
  for (size_t i = 2; i < argv.size(); ++i) {
    // Without '=', substr(0, npos) takes the whole argument as the key, and the load is rejected.
    // A key given twice keeps its last value.
    const size_t eq = argv[i].find('=');
    const std::string key = argv[i].substr(0, eq);
    if (eq == std::string::npos || !known_params().count(key)) {
      out = "modprobe: ERROR: could not insert '" + std::string(kModule) + "': Unknown symbol in module, or unknown parameter (see dmesg)\n";
      return 1;
    }
    params[key] = argv[i].substr(eq + 1);
  }
  // "file=" must be present, but its value may be empty.
  if (!params.count("file")) {
    out = "modprobe: ERROR: could not insert '" + std::string(kModule) + "': Invalid argument\n";
    return 1;
  }
  UsbState& s = usb();
  std::lock_guard<std::mutex> g(s.lock);
  // A second modprobe while loaded returns 0 and keeps the first load's parameters and count, even
  // when the new parameters differ.
  if (s.loaded)
    return 0;  // already loaded: modprobe does nothing
  const std::string& file = params["file"];
  struct stat st{};
  // An empty name means no medium, so it is not looked up.
  if (!file.empty() && pf_stat(file.c_str(), &st) != 0) {
    out = "modprobe: ERROR: could not insert '" + std::string(kModule) + "': No such file or directory\n";
    return 1;
  }
  if (write_lun_file(file) != 0) {
    out = "modprobe: ERROR: could not insert '" + std::string(kModule) + "': Input/output error\n";
    return 1;
  }
  s.loaded = true;
  s.params = std::move(params);
  s.loads += 1;
  // Restarts the frame clock, so the first frame read after the load counts only the time since
  // the load.
  s.frame_ms = clock_mono_ns() / 1000000;
  return 0;
}

int sh_rmmod(const std::vector<std::string>& argv, std::string& out) {
  // Accepts only "rmmod g_mass_storage" or "rmmod -w g_mass_storage".
  const bool wait = argv.size() == 3 && argv[1] == "-w";
  if (!(argv.size() == 2 || wait) || argv.back() != kModule) {
    out = "rmmod: ERROR: only \"rmmod [-w] g_mass_storage\" is available\n";
    return 1;
  }
  UsbState& s = usb();
  std::lock_guard<std::mutex> g(s.lock);
  if (!s.loaded) {
    out = "rmmod: ERROR: Module " + std::string(kModule) + " is not currently loaded\n";
    return 1;
  }
  remove_lun_file();
  s.loaded = false;
  s.params.clear();
  return 0;
}

// The frame number: one frame per millisecond while a host talks to the
// gadget, and at least one between two reads then; frozen otherwise.
uint32_t read_frame(uint32_t, void*) {
  UsbState& s = usb();
  std::lock_guard<std::mutex> g(s.lock);
  const int64_t now = clock_mono_ns() / 1000000;
  if (s.host && s.loaded) {
    // Advances by the milliseconds since the last read, or by 1 when the clock has not moved.
    // Example: frame 5, last read at 1000 ms, read at 1003 ms gives 8; two reads in the same
    // millisecond give 5 then 6.
    const int64_t step = now > s.frame_ms ? now - s.frame_ms : 1;
    s.frame = uint32_t((s.frame + uint32_t(step)) & kFrameMask);
  }
  // Updated on frozen reads too, so the time spent frozen never counts once a host attaches.
  s.frame_ms = now;
  return s.frame;
}

// Writes to the frame register are ignored.
void write_frame(uint32_t, uint32_t, void*) {}  // read-only

int set_host(bool on) {
  UsbState& s = usb();
  {
    std::lock_guard<std::mutex> g(s.lock);
    s.host = on;
  }
  // The in-memory host flag changes first and stays changed even when saving the board setting
  // fails; the result is the setting's.
  return board_setting_set("usb_host", on ? "1" : "0");
}

}  // namespace

// Every install is a fresh boot: counts, parameters and frame are reset and any state file left
// behind is removed.
void sim_usb_install() {
  UsbState& s = usb();
  {
    std::lock_guard<std::mutex> g(s.lock);
    s.loaded = false;
    s.params.clear();
    s.loads = 0;
    s.host = board_setting_int("usb_host", 0) != 0;
    s.frame = 0;
    s.frame_ms = clock_mono_ns() / 1000000;
  }
  remove_lun_file();
  shell_register("/sbin/modprobe", sh_modprobe);
  shell_register("/sbin/rmmod", sh_rmmod);
  regs_hook(kSimUsbFrameRegister, read_frame, write_frame, nullptr);
  sim_control_register("usb-host", sim_usb_control, "attach | eject | detach");
}

bool sim_usb_gadget_loaded() {
  UsbState& s = usb();
  std::lock_guard<std::mutex> g(s.lock);
  return s.loaded;
}

std::string sim_usb_gadget_param(const std::string& key) {
  UsbState& s = usb();
  std::lock_guard<std::mutex> g(s.lock);
  auto it = s.params.find(key);
  return it == s.params.end() ? "" : it->second;
}

int sim_usb_gadget_loads() {
  UsbState& s = usb();
  std::lock_guard<std::mutex> g(s.lock);
  return s.loads;
}

int sim_usb_host_attach() { return set_host(true); }
int sim_usb_host_detach() { return set_host(false); }

int sim_usb_host_eject() {
  UsbState& s = usb();
  std::lock_guard<std::mutex> g(s.lock);
  // Eject only empties the state file; the kept parameters, "file" among them, still answer
  // sim_usb_gadget_param.
  if (!s.loaded)
    return -1;
  return write_lun_file("");
}

bool sim_usb_host_attached() {
  UsbState& s = usb();
  std::lock_guard<std::mutex> g(s.lock);
  return s.host;
}

int sim_usb_control(const std::vector<std::string>& words, std::string& reply) {
  // Any nonzero rc becomes -1 with the reason as the reply; success leaves the reply empty.
  const auto done = [&](int rc, const std::string& why) {
    reply = rc == 0 ? "" : why;
    return rc == 0 ? 0 : -1;
  };
  if (words.size() != 2 || words[0] != "usb-host")
    return done(-1, "usb-host: attach | eject | detach");
  if (words[1] == "attach")
    return done(sim_usb_host_attach(), "usb-host: cannot attach");
  if (words[1] == "detach")
    return done(sim_usb_host_detach(), "usb-host: cannot detach");
  if (words[1] == "eject") {
    // Eject needs an attached host before it checks for a loaded gadget.
    if (!sim_usb_host_attached())
      return done(-1, "usb-host: no host attached");
    return done(sim_usb_host_eject(), "usb-host: no medium to eject (gadget not loaded)");
  }
  return done(-1, "usb-host: attach | eject | detach");
}
