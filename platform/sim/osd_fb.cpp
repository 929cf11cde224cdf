// The two simulated OSD frame buffers (see osd_fb_sim.h).
#include <linux/fb.h>
#include <time.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>

#include "platform/arena.h"
#include "platform/dev.h"
#include "platform/sim/dev_sim.h"
#include "platform/fb_board.h"
#include "platform/sim/display_state.h"
#include "platform/sim/osd_fb_sim.h"
#include "platform/sim/scanned_out.h"

namespace {

// Size set on every reset, and the basis for each plane's own memory.
constexpr int kWidth = 640, kHeight = 480;

// One simulated frame buffer. lock_ guards all of its members. mem_ points either at the plane's
// own arena memory or at memory handed over by FBIO_SET_USERPTR_CONFIG.
class OsdFb : public SimDevice {
 public:
  OsdFb(int index, int bpp, const char* id) : index_(index), bpp_(bpp), id_(id) {}

  // After a reset the plane is blanked and unconfigured, so shown() reports it invisible until a
  // put and an unblank. It also returns to its own memory and zeroes the counts.
  void reset() {
    std::lock_guard<std::mutex> g(lock_);
    var_ = {};
    var_.xres = var_.xres_virtual = kWidth;
    var_.yres = var_.yres_virtual = kHeight;
    var_.bits_per_pixel = uint32_t(bpp_);
    blanked_ = true;
    configured_ = false;
    counts_ = {};
    use_own_memory();
  }

  int ioctl(DevFile&, unsigned long request, void* arg) override;
  void* mmap(DevFile&, size_t len, int, off_t off) override {
    std::lock_guard<std::mutex> g(lock_);
    // The range must lie inside the memory that is current at the call. The pointer returned does
    // not follow a later userptr switch.
    if (off < 0 || size_t(off) + len > size_) {
      errno = EINVAL;
      return nullptr;
    }
    return mem_ + off;
  }
  int on_open(DevFile&) override {
    std::lock_guard<std::mutex> g(lock_);
    counts_.opens++;
    return 0;
  }
  void dev_numbers(unsigned& major, unsigned& minor) override {
    major = 29;
    // Minor 0 for plane 0 and 2 for plane 1, matching /dev/fb0 and /dev/fb2.
    minor = unsigned(index_ == 0 ? 0 : 2);
  }

  SimOsdPlane shown() {
    std::lock_guard<std::mutex> g(lock_);
    SimOsdPlane p;
    p.visible = configured_ && !blanked_;
    p.width = int(var_.xres);
    p.height = int(var_.yres);
    p.bpp = int(var_.bits_per_pixel);
    p.line_length = line_length();
    // Example for fb0 at 640x480 with 16 bpp: the line is 1280 bytes and yoffset 480 starts at
    // 614400. 614400 bytes more end exactly at its 1228800-byte own memory. Anything beyond the
    // memory is reported as not visible.
    size_t start = size_t(var_.yoffset) * size_t(p.line_length);
    size_t n = size_t(p.line_length) * size_t(p.height);
    if (p.visible && start + n <= size_)
      sim_copy_scanned_out(mem_ + start, n, p.bytes);  // the program may be drawing into it
    else
      p.visible = false;
    return p;
  }
  SimOsdFbCounts counts() {
    std::lock_guard<std::mutex> g(lock_);
    return counts_;
  }

 private:
  // Derived from the virtual width: 640 pixels at 4 bpp on fb2 give 320 bytes.
  int line_length() const { return int(var_.xres_virtual * var_.bits_per_pixel / 8); }

  // The driver's own memory: room for two 640 x 480 buffers.
  void use_own_memory() {
    if (!own_) {
      // Allocated once and kept across resets: 1228800 bytes for fb0 and 307200 for fb2. If
      // arena_alloc fails, size_ becomes 0 and every mmap or put is refused.
      own_size_ = size_t(kWidth) * kHeight * size_t(bpp_) / 8 * 2;
      uint32_t phys = 0;
      own_ = static_cast<uint8_t*>(arena_alloc(own_size_, 4096, &phys));
    }
    mem_ = own_;
    size_ = own_ ? own_size_ : 0;
    phys_ = arena_phys(mem_);
  }

  int fixed_info(fb_fix_screeninfo* fix) {
    *fix = {};
    std::snprintf(fix->id, sizeof fix->id, "%s", id_);
    fix->smem_start = phys_;
    fix->smem_len = uint32_t(size_);
    fix->type = FB_TYPE_PACKED_PIXELS;
    // Truecolour only for the 16-bit plane; the 4-bit plane reports pseudocolour.
    fix->visual = bpp_ == 16 ? FB_VISUAL_TRUECOLOR : FB_VISUAL_PSEUDOCOLOR;
    fix->ypanstep = 1;
    fix->line_length = uint32_t(line_length());
    return 0;
  }

  int put_var(const fb_var_screeninfo* v) {
    // Refuses a depth change, zero sizes, a virtual area smaller than the visible one, and any
    // virtual area larger than the current memory. For example, 640x960 at 16 bpp needs 1228800
    // bytes, which fits fb0's own memory.
    if (v->bits_per_pixel != uint32_t(bpp_) || v->xres == 0 || v->yres == 0 || v->xres_virtual < v->xres ||
        v->yres_virtual < v->yres || size_t(v->xres_virtual) * v->yres_virtual * v->bits_per_pixel / 8 > size_) {
      errno = EINVAL;
      return -1;
    }
    var_ = *v;
    // Only vertical panning exists. A y offset that no longer fits the new virtual height falls
    // back to 0.
    var_.xoffset = 0;
    if (var_.yoffset + var_.yres > var_.yres_virtual)
      var_.yoffset = 0;
    configured_ = true;
    return 0;
  }

  int pan(const fb_var_screeninfo* v) {
    // The shown window must stay inside the virtual height: yoffset + yres must not exceed
    // yres_virtual.
    if (v->yoffset + var_.yres > var_.yres_virtual || v->xoffset != 0) {
      errno = EINVAL;
      return -1;
    }
    var_.yoffset = v->yoffset;
    counts_.pans++;
    return 0;
  }

  int userptr(const fb_userptr_config* c) {
    // The whole range must be one arena piece; size 0 is refused with EFAULT as well.
    if (!arena_range_ok(c->phys, c->size) || c->size == 0) {
      errno = EFAULT;
      return -1;
    }
    mem_ = static_cast<uint8_t*>(arena_virt(c->phys));
    size_ = c->size;
    phys_ = c->phys;
    counts_.userptr_configs++;
    return 0;
  }

  int index_;
  int bpp_;
  const char* id_;
  std::mutex lock_;
  fb_var_screeninfo var_{};
  bool blanked_ = true;
  bool configured_ = false;
  uint8_t* own_ = nullptr;
  size_t own_size_ = 0;
  uint8_t* mem_ = nullptr;
  size_t size_ = 0;
  uint32_t phys_ = 0;
  SimOsdFbCounts counts_;

  // wait_vsync needs lock_ and counts_ but runs outside the locked ioctl path.
  friend int wait_vsync(OsdFb& fb);
};

// The output's frame rate in millihertz; 60 Hz while it is closed.
uint32_t vsync_rate() {
  // The rate is read under the output's own lock.
  dispsim::Output& o = dispsim::output();
  std::lock_guard<std::mutex> g(o.lock);
  uint32_t rate = o.opens > 0 ? dispsim::timing_rate(o) : 0;
  return rate > 0 ? rate : 60000;
}

// Sleeps until the next tick of the vertical-sync timer.
int wait_vsync(OsdFb& fb) {
  // Millihertz to nanoseconds: 60000 gives 16666666 ns.
  const uint64_t period_ns = 1000000000000ull / vsync_rate();
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  const uint64_t t = uint64_t(now.tv_sec) * 1000000000ull + uint64_t(now.tv_nsec);
  // Rounds up to the next whole period on the monotonic clock. Example: at t = 40000000 ns with a
  // 16666666 ns period, the wake time is 3 × 16666666 = 49999998 ns. Callers within the same
  // period therefore wake together.
  const uint64_t next = (t / period_ns + 1) * period_ns;
  timespec at{time_t(next / 1000000000ull), long(next % 1000000000ull)};
  // clock_nanosleep returns the error number itself, so an EINTR simply sleeps again toward the
  // same absolute time.
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR) {
  }
  std::lock_guard<std::mutex> g(fb.lock_);
  fb.counts_.vsync_waits++;
  return 0;
}

int OsdFb::ioctl(DevFile&, unsigned long request, void* arg) {
  // Handled before lock_ is taken, so the sleep never blocks the plane's other requests; arg is
  // not used.
  if (request == FBIO_WAITFORVSYNC)
    return wait_vsync(*this);
  // FBIOBLANK carries its value in arg itself, so a null arg (FB_BLANK_UNBLANK) is valid for it.
  if (request != FBIOBLANK && !arg) {
    errno = EFAULT;
    return -1;
  }
  std::lock_guard<std::mutex> g(lock_);
  switch (request) {
    case FBIOGET_VSCREENINFO:
      *static_cast<fb_var_screeninfo*>(arg) = var_;
      return 0;
    case FBIOGET_FSCREENINFO:
      return fixed_info(static_cast<fb_fix_screeninfo*>(arg));
    case FBIOPUT_VSCREENINFO:
      return put_var(static_cast<const fb_var_screeninfo*>(arg));
    case FBIOPAN_DISPLAY:
      return pan(static_cast<const fb_var_screeninfo*>(arg));
    case FBIOBLANK:
      // Any blank level other than unblank hides the plane.
      blanked_ = reinterpret_cast<uintptr_t>(arg) != FB_BLANK_UNBLANK;
      return 0;
    case FBIO_SET_USERPTR_CONFIG:
      return userptr(static_cast<const fb_userptr_config*>(arg));
    default:
      errno = ENOTTY;
      return -1;
  }
}

struct FbState {
  std::mutex lock;
  std::shared_ptr<OsdFb> planes[2];
};

FbState& state() {
  // Leaked on purpose, because threads may still use it at exit.
  static FbState* s = new FbState;  // never destroyed: threads may use it at exit
  return *s;
}

std::shared_ptr<OsdFb> plane(int index) {
  if (index < 0 || index > 1)
    return nullptr;
  std::lock_guard<std::mutex> g(state().lock);
  // The copy of the shared pointer keeps the plane alive while the caller uses it.
  return state().planes[index];
}

}  // namespace

void sim_osd_fb_install() {
  auto& s = state();
  std::lock_guard<std::mutex> g(s.lock);
  // The planes are created only once. Later installs reset and re-register the same objects.
  if (!s.planes[0]) {
    s.planes[0] = std::make_shared<OsdFb>(0, 16, "dm_osd0_fb");
    s.planes[1] = std::make_shared<OsdFb>(1, 4, "dm_osd1_fb");
  }
  s.planes[0]->reset();
  s.planes[1]->reset();
  dev_register("/dev/fb0", s.planes[0]);
  dev_register("/dev/fb2", s.planes[1]);
}

SimOsdPlane sim_osd_plane(int index) {
  auto p = plane(index);
  // An unknown plane index gives an empty, invisible plane.
  return p ? p->shown() : SimOsdPlane{};
}

SimOsdFbCounts sim_osd_fb_counts(int index) {
  auto p = plane(index);
  // An unknown plane index gives all-zero counts.
  return p ? p->counts() : SimOsdFbCounts{};
}
