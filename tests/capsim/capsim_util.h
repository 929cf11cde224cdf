// Helpers of the capture-hardware tests: drive the simulated devices the way
// the capture thread does (media links, pad formats, formats, user-pointer
// buffers from the arena, poll and dequeue).
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/media.h>
#include <linux/v4l2-subdev.h>
#include <linux/videodev2.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/arena.h"
#include "platform/dev.h"
#include "platform/sim/barcode.h"
#include "platform/sim/capture_sim.h"
#include "platform/v4l2_board.h"

namespace capsim_test {

// Indexed by the output number passed to Stream::start: output 0 opens the first node and output 1
// the second.
inline constexpr const char* kVideo[2] = {"/dev/video0", "/dev/video1"};

// An open device handle that closes itself.
struct Fd {
  int fd = -1;
  // fd stays -1 when dev_open fails, so callers check fd; copying is deleted so that only one
  // object ever closes a handle.
  explicit Fd(const char* path, int flags = O_RDWR) : fd(dev_open(path, flags)) {}
  ~Fd() {
    if (fd >= 0)
      dev_close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  // The implicit conversion lets an Fd be passed directly where dev_ioctl and the other helpers
  // expect an int.
  operator int() const { return fd; }
};

struct Entity {
  media_entity_desc desc{};
  std::vector<media_link_desc> links;
};

// Walks the media graph by asking for the entity after d.id, starting from id 0 with the next flag
// set. The driver overwrites d.id with the real id, so the flag is set again before each call, and
// the loop ends when the ioctl fails. The pads array only gives MEDIA_IOC_ENUM_LINKS room to
// write; only the links are kept.
inline std::vector<Entity> media_entities(int media) {
  std::vector<Entity> out;
  media_entity_desc d{};
  d.id = MEDIA_ENT_ID_FLAG_NEXT;
  while (dev_ioctl(media, MEDIA_IOC_ENUM_ENTITIES, &d) == 0) {
    Entity e;
    e.desc = d;
    std::vector<media_pad_desc> pads(d.pads);
    e.links.resize(d.links);
    media_links_enum le{};
    le.entity = d.id;
    le.pads = pads.data();
    le.links = e.links.data();
    EXPECT_EQ(dev_ioctl(media, MEDIA_IOC_ENUM_LINKS, &le), 0);
    out.push_back(e);
    d.id |= MEDIA_ENT_ID_FLAG_NEXT;
  }
  return out;
}

// Returns a pointer into es, which is valid only while es lives, or nullptr when no entity has
// that name.
inline const Entity* find_entity(const std::vector<Entity>& es, const std::string& name) {
  for (const auto& e : es)
    if (name == e.desc.name)
      return &e;
  return nullptr;
}

// Enables the links of the chain decoder -> front end -> previewer -> resizer,
// disabling the enabled links that share one pad with a wanted one.
inline void link_chain(const char* decoder) {
  Fd media("/dev/media0");
  ASSERT_GE(media.fd, 0);
  const char* chain[] = {decoder, "DAVINCI CCDC", "DAVINCI PREVIEWER", "DAVINCI RESIZER"};
  for (int i = 0; i + 1 < 4; i++) {
    // The graph is read again for each pair, so the link flags reflect the links changed for the
    // previous pair.
    auto es = media_entities(media);
    const Entity* up = find_entity(es, chain[i]);
    const Entity* down = find_entity(es, chain[i + 1]);
    ASSERT_TRUE(up && down) << chain[i];
    // Only links from up into down that are not yet enabled are changed; an already-enabled link
    // leaves the graph as it is.
    for (const auto& l : up->links) {
      if (l.sink.entity != down->desc.id || (l.flags & MEDIA_LNK_FL_ENABLED))
        continue;
      for (const auto& e : es) {
        for (auto other : e.links) {
          const bool src = other.source.entity == l.source.entity && other.source.index == l.source.index;
          const bool sink = other.sink.entity == l.sink.entity && other.sink.index == l.sink.index;
          // The test src != sink matches links that share exactly one endpoint with l. A link
          // sharing both endpoints is l itself and is left alone. other is a copy, so clearing its
          // flag changes only the request sent to the driver.
          if ((other.flags & MEDIA_LNK_FL_ENABLED) && src != sink) {
            other.flags &= ~MEDIA_LNK_FL_ENABLED;
            ASSERT_EQ(dev_ioctl(media, MEDIA_IOC_SETUP_LINK, &other), 0);
          }
        }
      }
      media_link_desc want = l;
      want.flags |= MEDIA_LNK_FL_ENABLED;
      ASSERT_EQ(dev_ioctl(media, MEDIA_IOC_SETUP_LINK, &want), 0);
    }
  }
}

// Opens the subdevice for this call only and sets the active format of one pad; returns the ioctl
// result, which is 0 on success.
inline int set_pad(const char* subdev, uint32_t pad, uint32_t w, uint32_t h, uint32_t code, uint32_t field) {
  Fd fd(subdev);
  v4l2_subdev_format f{};
  f.which = V4L2_SUBDEV_FORMAT_ACTIVE;
  f.pad = pad;
  f.format.width = w;
  f.format.height = h;
  f.format.code = code;
  f.format.field = field;
  f.format.colorspace = 1;
  return dev_ioctl(fd, VIDIOC_SUBDEV_S_FMT, &f);
}

// Writes the resizer configuration with flips and crops per output.
inline void rsz_config(bool enable_a, bool enable_b, uint8_t hflip, uint8_t vflip, rsz_crop crop_a = {},
                       rsz_crop crop_b = {}) {
  Fd rsz("/dev/v4l-subdev3");
  // The current configuration is read first, so every field not assigned below keeps its value
  // when it is written back.
  rsz_continuous_config cfg{};
  rsz_channel_config ch{1, sizeof(cfg), &cfg};
  ASSERT_EQ(dev_ioctl(rsz, RSZ_G_CONFIG, &ch), 0);
  cfg.output1.enable = enable_a;
  cfg.output1.h_flip = hflip;
  cfg.output1.v_flip = vflip;
  cfg.output1.crop = crop_a;
  // Both outputs get the same flips, and only output 2 has its pixel format set; the default crops
  // are zeroed.
  cfg.output2.enable = enable_b;
  cfg.output2.h_flip = hflip;
  cfg.output2.v_flip = vflip;
  cfg.output2.pix_fmt = kRszPixFmtUyvy;
  cfg.output2.crop = crop_b;
  ASSERT_EQ(dev_ioctl(rsz, RSZ_S_CONFIG, &ch), 0);
}

// One capture output with its buffers in the arena.
struct Stream {
  int fd = -1;
  v4l2_pix_format fmt{};
  std::vector<uint8_t*> bufs;
  ~Stream() { close(); }
  // Releases the driver's buffers with a zero-count REQBUFS before closing, then frees the arena
  // buffers. Resetting fd and clearing bufs make a second call, such as the destructor's after an
  // explicit close, do nothing.
  void close() {
    if (fd >= 0) {
      v4l2_requestbuffers req{};
      req.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
      req.memory = V4L2_MEMORY_USERPTR;
      dev_ioctl(fd, VIDIOC_REQBUFS, &req);
      dev_close(fd);
      fd = -1;
    }
    for (auto* p : bufs)
      arena_free(p);
    bufs.clear();
  }
  // Opens the node, sets the format, requests and queues count buffers, streams.
  int start(int output, uint32_t w, uint32_t h, uint32_t pixfmt, uint32_t field, int count = 4) {
    // The node opens non-blocking, so dqbuf relies on poll to wait for a frame.
    fd = dev_open(kVideo[output], O_RDWR | O_NONBLOCK);
    if (fd < 0)
      return -1;
    v4l2_format f{};
    f.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    f.fmt.pix.width = w;
    f.fmt.pix.height = h;
    f.fmt.pix.pixelformat = pixfmt;
    f.fmt.pix.field = field;
    // G_FMT after S_FMT picks up the size, bytesperline and sizeimage that the driver settled on;
    // the buffers are sized from that sizeimage.
    if (dev_ioctl(fd, VIDIOC_S_FMT, &f) != 0 || dev_ioctl(fd, VIDIOC_G_FMT, &f) != 0)
      return -1;
    fmt = f.fmt.pix;
    v4l2_requestbuffers req{};
    req.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    req.memory = V4L2_MEMORY_USERPTR;
    req.count = uint32_t(count);
    if (dev_ioctl(fd, VIDIOC_REQBUFS, &req) != 0)
      return -1;
    // The driver may change the count, so the loop uses the count it returned. On failure this
    // returns -1 with whatever it has opened or allocated, and close or the destructor releases
    // it.
    for (uint32_t i = 0; i < req.count; i++) {
      bufs.push_back(static_cast<uint8_t*>(arena_alloc(fmt.sizeimage, 32, nullptr)));
      if (!bufs.back() || qbuf(int(i)) != 0)
        return -1;
    }
    int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    return dev_ioctl(fd, VIDIOC_STREAMON, &type);
  }
  int qbuf(int index) {
    v4l2_buffer b{};
    b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    b.memory = V4L2_MEMORY_USERPTR;
    b.index = uint32_t(index);
    // The arena pointer and sizeimage go with each index, so index must be below bufs.size().
    b.m.userptr = reinterpret_cast<unsigned long>(bufs[size_t(index)]);
    b.length = fmt.sizeimage;
    return dev_ioctl(fd, VIDIOC_QBUF, &b);
  }
  // Waits for a filled buffer (at most timeout_ms, a generous bound for a
  // loaded machine); 0 with the buffer, -1.
  int dqbuf(v4l2_buffer& b, int timeout_ms = 10000) {
    pollfd p{fd, POLLIN, 0};
    if (dev_poll(&p, 1, timeout_ms) <= 0 || !(p.revents & POLLIN))
      return -1;
    // b is cleared so that no stale fields reach the driver; on success its userptr is one of the
    // arena buffers.
    b = v4l2_buffer{};
    b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    b.memory = V4L2_MEMORY_USERPTR;
    return dev_ioctl(fd, VIDIOC_DQBUF, &b);
  }
  uint8_t* data(const v4l2_buffer& b) { return reinterpret_cast<uint8_t*>(b.m.userptr); }
  // lines = 0 reads the whole height, and a nonzero value reads only that many top lines. An NV12
  // buffer is read as its luma plane; any other format is read as UYVY, with bytesperline as the
  // pitch.
  SimBarcode barcode(const v4l2_buffer& b, int lines = 0) {
    const int h = lines ? lines : int(fmt.height);
    if (fmt.pixelformat == V4L2_PIX_FMT_NV12)
      return sim_barcode_read(data(b), int(fmt.width), h, int(fmt.bytesperline));
    return sim_barcode_read_uyvy(data(b), int(fmt.width), h, int(fmt.bytesperline));
  }
  // Luma of pixel (x, y) of a filled buffer.
  uint8_t luma(const v4l2_buffer& b, int x, int y) {
    const uint8_t* p = data(b) + size_t(y) * fmt.bytesperline;
    // In UYVY the luma is the second byte of each 2-byte pixel, so x = 3 reads byte 7 of the row.
    return fmt.pixelformat == V4L2_PIX_FMT_NV12 ? p[x] : p[2 * x + 1];
  }
};

// A capture board installed for one test.
class CapSimTest : public ::testing::Test {
protected:
  // Initialises the arena before installing the simulated board with the given chip, format and
  // picture source; TearDown uninstalls the board after each test.
  void install(const char* chip, const char* format, const char* source = "moving") {
    ASSERT_EQ(arena_init(), 0);
    ASSERT_EQ(sim_capture_install_with(chip, format, source), 0);
  }
  void TearDown() override { sim_capture_uninstall(); }
  // Links the chain and sets the front-end pads to the input's size.
  void prepare(const char* decoder, uint32_t w, uint32_t h, bool interlaced) {
    link_chain(decoder);
    const uint32_t field = interlaced ? V4L2_FIELD_INTERLACED : V4L2_FIELD_NONE;
    ASSERT_EQ(set_pad("/dev/v4l-subdev1", 0, w, h, 0x2011, field), 0);
    ASSERT_EQ(set_pad("/dev/v4l-subdev1", 1, w, h, 0x2011, field), 0);
  }
};

}  // namespace capsim_test
