/*
 * Builds and configures a capture chain on the media controller device. media_setup_chain opens
 * "/dev/media0" and fills each CaptureEntity's descriptor by matching entity names.
 * media_link_chain then recurses to the most upstream entity and enables each upstream-to-node
 * link through media_enable_link, recording pad indices, and open_chain_nodes opens the matching
 * device nodes. Callers then set pad formats, the capture format and buffers through the
 * descriptors and pads stored in each entity, and capture_node_close releases them. Entities form
 * a list through upstream, and desc.id 0 marks an entity not found.
 */
#include "capture/capture_media.h"

#include <fcntl.h>
#include <linux/v4l2-subdev.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "capture/capture_log.h"
#include "platform/dev.h"

namespace {

// The links of one entity (the pads and links arrays sized by its descriptor).
struct EntityLinks {
  // Both arrays get at least one element even when the count is 0, so a null pointer here can only
  // mean the allocation failed.
  std::unique_ptr<media_pad_desc[]> pads;
  std::unique_ptr<media_link_desc[]> links;
  uint32_t count = 0;
};

// 0, or -1 (allocation failure or a failed request, logged).
int enum_links(int media_fd, const media_entity_desc& desc, EntityLinks& out) {
  // Only the links count is kept; the pads array just has to be large enough for the kernel to
  // fill.
  out.count = desc.links;
  out.pads.reset(new (std::nothrow) media_pad_desc[desc.pads ? desc.pads : 1]());
  out.links.reset(new (std::nothrow) media_link_desc[desc.links ? desc.links : 1]());
  if (!out.pads || !out.links) {
    log_printf("Failed to allocate links\n");
    return -1;
  }
  media_links_enum en = {};
  en.entity = desc.id;
  en.pads = out.pads.get();
  en.links = out.links.get();
  // The kernel fills both arrays, which were sized from this entity's own pads and links counts.
  if (dev_ioctl(media_fd, MEDIA_IOC_ENUM_LINKS, &en) < 0) {
    capture_perror("MEDIA_IOC_ENUM_LINKS");
    return -1;
  }
  return 0;
}

// Pads are compared by entity and index only; their flags are ignored.
bool same_pad(const media_pad_desc& a, const media_pad_desc& b) {
  return a.entity == b.entity && a.index == b.index;
}

// Subdevice entities are matched on the type's masked class, while video nodes need the exact type
// value.
bool is_subdev_type(uint32_t type) { return (type & MEDIA_ENT_TYPE_MASK) == MEDIA_ENT_T_V4L2_SUBDEV; }
bool is_devnode_type(uint32_t type) { return type == MEDIA_ENT_T_DEVNODE_V4L; }

// Opens the chain nodes whose device numbers match existing device paths.
void open_chain_nodes(CaptureEntity* node) {
  // Tries /dev/v4l-subdev0..7, then /dev/video0..7. Each existing path goes to the first chain
  // entity that is found (id nonzero), still closed, of the right kind and with the same
  // major:minor, so an entity whose node is numbered above 7 stays closed.
  static const char* const kinds[2] = {"v4l-subdev", "video"};
  for (int k = 0; k < 2; k++) {
    for (int n = 0; n < 8; n++) {
      char path[32];
      snprintf(path, sizeof(path), "/dev/%s%d", kinds[k], n);
      struct stat st = {};
      if (dev_stat(path, &st) < 0)
        continue;
      for (CaptureEntity* e = node; e; e = e->upstream) {
        if (e->fd >= 0 || e->desc.id == 0)
          continue;
        const bool kind_ok = k == 0 ? is_subdev_type(e->desc.type) : is_devnode_type(e->desc.type);
        if (!kind_ok || e->desc.dev.major != major(st.st_rdev) || e->desc.dev.minor != minor(st.st_rdev))
          continue;
        snprintf(e->path, sizeof(e->path), "%s", path);
        const int fd = dev_open(path, O_RDWR | O_CLOEXEC);
        if (fd < 0) {
          capture_perror(path);
          // A failed open ends the search for this path; the entity keeps fd -1 but already holds
          // the path.
          break;
        }
        e->fd = fd;
        break;
      }
    }
  }
}

}  // namespace

// An unlisted code gives an empty string, so callers can print the result without checking it.
const char* mbus_code_name(uint32_t code) {
  switch (code) {
    case 0x2006:
      return "UYVY8 2x8";
    case 0x2008:
      return "YUYV8 2x8";
    case 0x200F:
      return "UYVY8 1x16";
    case 0x2011:
      return "YUYV8 1x16";
    case 0x2013:
      return "NV12 1x20";
    default:
      return "";
  }
}

void media_walk_entities(int media_fd) {
  media_entity_desc desc = {};
  // With the NEXT flag, each request returns the entity with the next higher id; the loop ends
  // when the request fails after the last entity.
  desc.id = MEDIA_ENT_ID_FLAG_NEXT;
  while (dev_ioctl(media_fd, MEDIA_IOC_ENUM_ENTITIES, &desc) == 0) {
    log_printf("entity %u: %s type=%x pads=%u links=%u dev=%u:%u\n", desc.id, desc.name, desc.type, desc.pads,
               desc.links, desc.dev.major, desc.dev.minor);
    // The kernel writes back the plain id, so the flag has to be set again before the next
    // request.
    desc.id |= MEDIA_ENT_ID_FLAG_NEXT;
  }
}

// An already enabled link returns 0 at once and leaves other links alone. Otherwise every entity's
// enabled links are checked. If the wanted link is A:1->B:0, then A:1->C:0 (same source) and
// D:0->B:0 (same sink) are disabled, and D:0->C:0 is left as it is. A failed request returns -1
// and leaves any links it already disabled in that state.
int media_enable_link(int media_fd, const media_link_desc& link) {
  if (link.flags & MEDIA_LNK_FL_ENABLED)
    return 0;
  media_entity_desc desc = {};
  desc.id = MEDIA_ENT_ID_FLAG_NEXT;
  while (dev_ioctl(media_fd, MEDIA_IOC_ENUM_ENTITIES, &desc) == 0) {
    EntityLinks el;
    if (enum_links(media_fd, desc, el) < 0)
      return -1;
    for (uint32_t i = 0; i < el.count; i++) {
      media_link_desc l = el.links[i];
      if (!(l.flags & MEDIA_LNK_FL_ENABLED))
        continue;
      const bool src = same_pad(l.source, link.source);
      const bool sink = same_pad(l.sink, link.sink);
      if (src == sink)
        continue;  // both ends (the wanted link itself) or neither
      l.flags &= ~uint32_t(MEDIA_LNK_FL_ENABLED);
      if (dev_ioctl(media_fd, MEDIA_IOC_SETUP_LINK, &l) < 0) {
        capture_perror("MEDIA_IOC_SETUP_LINK");
        return -1;
      }
    }
    desc.id |= MEDIA_ENT_ID_FLAG_NEXT;
  }
  // The link is enabled on a copy because the argument is const and keeps the caller's flags.
  media_link_desc want = link;
  want.flags |= MEDIA_LNK_FL_ENABLED;
  if (dev_ioctl(media_fd, MEDIA_IOC_SETUP_LINK, &want) < 0) {
    capture_perror("MEDIA_IOC_SETUP_LINK");
    return -1;
  }
  return 0;
}

int media_link_chain(int media_fd, CaptureEntity* node) {
  if (!node)
    return 0;
  // Recursing first enables links from the most upstream entity down toward node.
  if (media_link_chain(media_fd, node->upstream) < 0)
    return -1;
  CaptureEntity* up = node->upstream;
  if (!up)
    return 0;
  if (up->desc.id == 0 || node->desc.id == 0) {
    if (up->desc.id == 0)
      log_printf("Missing source entity: %s\n", up->name ? up->name : "");
    else
      log_printf("Missing sink entity: %s\n", node->name ? node->name : "");
    // Every entity is logged to show which names the device actually has.
    media_walk_entities(media_fd);
    return -1;
  }
  EntityLinks el;
  if (enum_links(media_fd, up->desc, el) < 0)
    return -1;
  // Only links from up to node are used; if there are several, the last one sets the pad indices.
  for (uint32_t i = 0; i < el.count; i++) {
    const media_link_desc& l = el.links[i];
    if (l.source.entity != up->desc.id || l.sink.entity != node->desc.id)
      continue;
    if (media_enable_link(media_fd, l) < 0)
      return -1;
    // These indices are what subdev_set_pad_format later addresses.
    node->sink_pad = l.sink.index;
    node->upstream_source_pad = l.source.index;
  }
  return 0;
}

int media_setup_chain(CaptureEntity* node) {
  // DevHandle closes the media descriptor on every return.
  DevHandle media(dev_open("/dev/media0", O_RDWR | O_CLOEXEC));
  if (media.get() < 0) {
    capture_perror("open /dev/media0");
    return -1;
  }
  // Clearing the ids first means that a descriptor left from an earlier run does not count as
  // found.
  for (CaptureEntity* e = node; e; e = e->upstream)
    e->desc.id = 0;
  media_entity_desc desc = {};
  desc.id = MEDIA_ENT_ID_FLAG_NEXT;
  while (dev_ioctl(media.get(), MEDIA_IOC_ENUM_ENTITIES, &desc) == 0) {
    // Names are compared within the size of desc.name; if two entities share a name, the later one
    // wins.
    for (CaptureEntity* e = node; e; e = e->upstream)
      if (e->name && strncmp(e->name, desc.name, sizeof(desc.name)) == 0)
        e->desc = desc;
    desc.id |= MEDIA_ENT_ID_FLAG_NEXT;
  }
  if (media_link_chain(media.get(), node) < 0)
    return -1;
  // Nodes are opened only after every link is set; nodes that are already open keep their
  // descriptor.
  open_chain_nodes(node);
  return 0;
}

int subdev_set_pad_format(CaptureEntity* node, const MbusFormat* sink, const MbusFormat* source) {
  // Builds an ACTIVE format request for one pad; the lambda returns the ioctl result so the caller
  // can report errno.
  auto set = [](int fd, uint32_t pad, const MbusFormat& f) {
    v4l2_subdev_format sf = {};
    sf.which = V4L2_SUBDEV_FORMAT_ACTIVE;
    sf.pad = pad;
    sf.format.width = f.width;
    sf.format.height = f.height;
    sf.format.code = f.code;
    sf.format.field = f.field;
    sf.format.colorspace = f.colorspace;
    return dev_ioctl(fd, VIDIOC_SUBDEV_S_FMT, &sf);
  };
  // The upstream source pad is set before node's sink pad and needs the upstream descriptor to be
  // open; source is ignored when there is no upstream.
  if (source && node->upstream) {
    if (set(node->upstream->fd, node->upstream_source_pad, *source) < 0) {
      log_printf("%s, source pad, VIDIOC_SUBDEV_S_FMT: %s\n", node->upstream->name, strerror(errno));
      return -1;
    }
  }
  if (sink) {
    if (set(node->fd, node->sink_pad, *sink) < 0) {
      log_printf("%s, sink pad, VIDIOC_SUBDEV_S_FMT: %s\n", node->name, strerror(errno));
      return -1;
    }
  }
  return 0;
}

void print_v4l2_format(const v4l2_format* fmt) {
  if (!fmt || fmt->type != V4L2_BUF_TYPE_VIDEO_CAPTURE)
    return;
  const v4l2_pix_format& p = fmt->fmt.pix;
  log_printf(
      "{ type = V4L2_BUF_TYPE_VIDEO_CAPTURE,\n  pix = {\n    width = %u\n    height = %u\n    pixelformat = "
      "%c%c%c%c\n    field = %u\n    bytesperline = %u\n    sizeimage = %u\n    colorspace = %u\n  }\n}\n",
      p.width, p.height, char(p.pixelformat & 0xFF), char((p.pixelformat >> 8) & 0xFF),
      char((p.pixelformat >> 16) & 0xFF), char((p.pixelformat >> 24) & 0xFF), p.field, p.bytesperline, p.sizeimage,
      p.colorspace);
}

void print_capture_formats(int fd) {
  v4l2_capability cap = {};
  if (dev_ioctl(fd, VIDIOC_QUERYCAP, &cap) == 0)
    log_printf("%s %s %s %x %x\n", reinterpret_cast<const char*>(cap.driver), reinterpret_cast<const char*>(cap.card),
               reinterpret_cast<const char*>(cap.bus_info), cap.version, cap.capabilities);
  // Formats are read from index 0 until the driver rejects an index.
  for (uint32_t i = 0;; i++) {
    v4l2_fmtdesc d = {};
    d.index = i;
    d.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (dev_ioctl(fd, VIDIOC_ENUM_FMT, &d) < 0)
      break;
    log_printf("fmt %u type=%x flags=%x %c%c%c%c %s\n", d.index, d.type, d.flags, char(d.pixelformat & 0xFF),
               char((d.pixelformat >> 8) & 0xFF), char((d.pixelformat >> 16) & 0xFF),
               char((d.pixelformat >> 24) & 0xFF), reinterpret_cast<const char*>(d.description));
  }
}

// node->fmt must point to a record; fields not set here keep their old values.
int format_setup(CaptureEntity* node, uint32_t width, uint32_t height, uint32_t pixfmt, uint32_t bytesperline,
                 uint32_t field) {
  v4l2_format* fmt = node->fmt;
  fmt->type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  v4l2_pix_format& p = fmt->fmt.pix;
  p.field = field;
  p.width = width;
  p.height = height;
  p.bytesperline = bytesperline;
  p.pixelformat = pixfmt;
  log_printf("%s: s_fmt bytesperline=%u sizeimage=%u\n", "format_setup", p.bytesperline, p.sizeimage);
  if (dev_ioctl(node->fd, VIDIOC_S_FMT, fmt) < 0) {
    capture_perror("VIDIOC_S_FMT");
    print_v4l2_format(fmt);
    print_capture_formats(node->fd);
    return -1;
  }
  // Reading the format back picks up the values the driver actually chose.
  if (dev_ioctl(node->fd, VIDIOC_G_FMT, fmt) < 0) {
    capture_perror("VIDIOC_G_FMT");
    return -1;
  }
  const bool nv12 = p.pixelformat == V4L2_PIX_FMT_NV12;
  // If the driver leaves the pitch at 0, it is derived as 1 byte per pixel for NV12 and 2
  // otherwise, rounded up to 32: UYVY width 718 gives 1436, which rounds to 1440; NV12 width 718
  // gives 736.
  if (p.bytesperline == 0)
    p.bytesperline = ((nv12 ? p.width : p.width * 2) + 31) & ~31u;
  if (bytesperline != 0 && p.bytesperline != bytesperline)
    log_printf("%s: driver didn't want bytesperline=%u, returned %u\n", "format_setup", bytesperline, p.bytesperline);
  // The product is computed in 64 bits. NV12 adds half for the chroma plane: 736*480*3/2 = 529920.
  // A size above 32 bits becomes 0, which then shows up as a mismatch below.
  uint64_t size = uint64_t(p.bytesperline) * p.height;
  if (nv12)
    size = size * 3 / 2;
  node->frame_size = size > UINT32_MAX ? 0 : uint32_t(size);
  if (node->frame_size != p.sizeimage) {
    log_printf("%s: buf_size %u disagrees with format: \n", "format_setup", node->frame_size);
    print_v4l2_format(fmt);
  }
  // A changed size is only logged; the call still returns 0.
  if (p.width != width || p.height != height)
    log_printf("%s: %dx%d -> %dx%d %d %d\n", "format_setup", int(width), int(height), int(p.width), int(p.height),
               int(p.bytesperline), int(p.sizeimage));
  return 0;
}

int buffer_setup(CaptureEntity* node, uint32_t count) {
  v4l2_requestbuffers req = {};
  req.count = count;
  req.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  req.memory = (node->flags & kEntityMmap) ? V4L2_MEMORY_MMAP : V4L2_MEMORY_USERPTR;
  if (dev_ioctl(node->fd, VIDIOC_REQBUFS, &req) < 0) {
    capture_perror("VIDIOC_REQBUFS");
    return -1;
  }
  // The granted count is stored even when it does not match, so capture_node_close still releases
  // those buffers.
  node->buf_count = req.count;
  if (req.count != count) {
    log_printf("%d buffers not supported by %s device, req.count=%d\n", int(count), node->name, int(req.count));
    return -1;
  }
  return 0;
}

int capture_node_close(CaptureEntity* node) {
  if (node->fd < 0)
    return 0;
  int result = 0;
  // A zero-initialized request has count 0, which releases the driver buffers; the flags and count
  // are cleared even if the release fails.
  if ((node->flags & kEntityStreaming) || node->buf_count) {
    v4l2_requestbuffers req = {};
    req.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    req.memory = (node->flags & kEntityMmap) ? V4L2_MEMORY_MMAP : V4L2_MEMORY_USERPTR;
    if (dev_ioctl(node->fd, VIDIOC_REQBUFS, &req) < 0) {
      capture_perror("VIDIOC_REQBUFS");
      result = -1;
    }
    node->flags &= ~kEntityStreaming;
    node->buf_count = 0;
  }
  // The descriptor is closed and set to -1 whatever happened before, so a second call returns 0.
  if (dev_close(node->fd) < 0) {
    capture_perror("close");
    result = -1;
  }
  node->fd = -1;
  return result;
}

int video_input_setup(int fd, int input, uint64_t* std) {
  int current = 0;
  // The current input is read only to check that the descriptor answers; its value is not used.
  if (dev_ioctl(fd, VIDIOC_G_INPUT, &current) < 0) {
    capture_perror("VIDIOC_G_INPUT");
    log_printf("vid_fd = %d\n", fd);
    return -1;
  }
  int index = input;
  // The index is passed as a copy because the kernel may write to it.
  if (dev_ioctl(fd, VIDIOC_S_INPUT, &index) < 0) {
    capture_perror("VIDIOC_S_INPUT");
    return -1;
  }
  v4l2_input in = {};
  in.index = uint32_t(input);
  if (dev_ioctl(fd, VIDIOC_ENUMINPUT, &in) < 0) {
    capture_perror("VIDIOC_ENUMINPUT");
    return -1;
  }
  // Inputs without standards return 0 and leave *std unchanged.
  if (!(in.capabilities & V4L2_IN_CAP_STD))
    return 0;
  v4l2_std_id code = *std;
  if (code == 0) {
    if (dev_ioctl(fd, VIDIOC_G_STD, &code) < 0) {
      capture_perror("VIDIOC_G_STD");
      return -1;
    }
    // Two particular values read back from the driver are replaced before being set.
    if (code == 0xF900)
      code = 0xB000;
    else if (code == 0xFF06FF)
      code = 0xFF;
  }
  if (dev_ioctl(fd, VIDIOC_S_STD, &code) < 0) {
    capture_perror("VIDIOC_S_STD");
    return -1;
  }
  *std = code;
  return 0;
}
