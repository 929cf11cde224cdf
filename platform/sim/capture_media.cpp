// The media controller "/dev/media0" of the capture path: entities with
// their pads, device numbers and links, which can be enabled and disabled
// (immutable links excepted).
#include <cerrno>
#include <cstring>

#include "platform/sim/capture_state.h"
#include "platform/sim/dev_sim.h"

namespace capsim {
namespace {

// Entity ids start at 1 and rise in this order. The ENUM_ENTITIES "next" walk visits entities in
// id order, and chain_enabled names the ids directly.
enum : uint32_t {
  kEntDecoder = 1,
  kEntCcdc,
  kEntPrev,
  kEntRsz,
  kEntRszA,
  kEntRszB,
  kEntCcdcOut,
  kEntPrvIn,
  kEntPrvOut,
};

void add_entity(Board& b, uint32_t id, const std::string& name, uint32_t type, unsigned major, unsigned minor,
                std::vector<uint32_t> pads) {
  MediaEntity e;
  e.desc.id = id;
  std::strncpy(e.desc.name, name.c_str(), sizeof(e.desc.name) - 1);
  e.desc.type = type;
  e.desc.pads = uint16_t(pads.size());
  e.desc.dev.major = major;
  e.desc.dev.minor = minor;
  e.pad_flags = std::move(pads);
  b.entities.push_back(e);
}

// An entity whose name equals b.hidden_entity is treated as absent. Enumeration skips it, and
// link_visible drops every link touching it.
const MediaEntity* entity(Board& b, uint32_t id) {
  for (const auto& e : b.entities)
    if (e.desc.id == id && b.hidden_entity != e.desc.name)
      return &e;
  return nullptr;
}

bool link_visible(Board& b, const MediaLink& l) {
  return entity(b, l.src_entity) && entity(b, l.sink_entity);
}

class MediaDevice : public SimDevice {
public:
  // Each request runs under the board lock. fail_check is consulted before arg is looked at, so a
  // failure it reports comes first, even for a null arg.
  int ioctl(DevFile& f, unsigned long request, void* arg) override {
    Board& b = board();
    BoardLock guard(b);
    if (fail_check(b, f.path, request))
      return -1;
    if (!arg) {
      errno = EFAULT;
      return -1;
    }
    switch (request) {
      case MEDIA_IOC_DEVICE_INFO: {
        auto* info = static_cast<media_device_info*>(arg);
        *info = media_device_info{};
        std::strcpy(info->driver, "vpfe-capture");
        std::strcpy(info->model, "DAVINCI DM365 VPFE");
        std::strcpy(info->bus_info, "platform:vpfe-capture");
        info->media_version = MEDIA_API_VERSION;
        info->hw_revision = 1;
        return 0;
      }
      case MEDIA_IOC_ENUM_ENTITIES: {
        auto* desc = static_cast<media_entity_desc*>(arg);
        // With MEDIA_ENT_ID_FLAG_NEXT the result is the visible entity with the smallest id above
        // the given one. A caller starting from 0|NEXT gets id 1, the decoder, and EINVAL ends the
        // walk after the last one.
        const bool next = desc->id & MEDIA_ENT_ID_FLAG_NEXT;
        const uint32_t id = desc->id & ~MEDIA_ENT_ID_FLAG_NEXT;
        const MediaEntity* found = nullptr;
        for (const auto& e : b.entities) {
          if (b.hidden_entity == e.desc.name)
            continue;
          if (next ? e.desc.id > id && (!found || e.desc.id < found->desc.id) : e.desc.id == id)
            found = &e;
        }
        if (!found) {
          errno = EINVAL;
          return -1;
        }
        *desc = found->desc;
        // Counts only visible links leaving this entity. This count is what the caller should size
        // the links array of MEDIA_IOC_ENUM_LINKS with, since that call writes every such link
        // without a bound.
        desc->links = 0;
        for (const auto& l : b.links)
          if (l.src_entity == found->desc.id && link_visible(b, l))
            desc->links++;
        return 0;
      }
      case MEDIA_IOC_ENUM_LINKS: {
        auto* en = static_cast<media_links_enum*>(arg);
        const MediaEntity* e = entity(b, en->entity);
        if (!e) {
          errno = EINVAL;
          return -1;
        }
        // Writes one descriptor per pad into the caller's array. Its size must be at least
        // desc.pads from ENUM_ENTITIES.
        if (en->pads) {
          for (size_t i = 0; i < e->pad_flags.size(); i++) {
            en->pads[i] = media_pad_desc{};
            en->pads[i].entity = e->desc.id;
            en->pads[i].index = uint16_t(i);
            en->pads[i].flags = e->pad_flags[i];
          }
        }
        if (en->links) {
          size_t n = 0;
          for (const auto& l : b.links) {
            if (l.src_entity != e->desc.id || !link_visible(b, l))
              continue;
            media_link_desc d{};
            d.source.entity = l.src_entity;
            d.source.index = uint16_t(l.src_pad);
            d.source.flags = MEDIA_PAD_FL_SOURCE;
            d.sink.entity = l.sink_entity;
            d.sink.index = uint16_t(l.sink_pad);
            d.sink.flags = MEDIA_PAD_FL_SINK;
            d.flags = l.flags;
            en->links[n++] = d;
          }
        }
        return 0;
      }
      case MEDIA_IOC_SETUP_LINK: {
        auto* d = static_cast<media_link_desc*>(arg);
        for (auto& l : b.links) {
          if (l.src_entity != d->source.entity || l.src_pad != d->source.index || l.sink_entity != d->sink.entity ||
              l.sink_pad != d->sink.index || !link_visible(b, l))
            continue;
          // Only the ENABLED bit can change; every other bit of the link is kept from the current
          // flags.
          const uint32_t want = (l.flags & ~MEDIA_LNK_FL_ENABLED) | (d->flags & MEDIA_LNK_FL_ENABLED);
          // An immutable link accepts only a request that leaves it as it is (enabled); asking to
          // disable it gives EINVAL.
          if (l.flags & MEDIA_LNK_FL_IMMUTABLE) {
            if (want != l.flags) {
              errno = EINVAL;
              return -1;
            }
            return 0;
          }
          // While any video node is streaming, no mutable link may change. The updated flags are
          // written back into the caller's descriptor.
          for (const auto& n : b.nodes) {
            if (n.streaming) {
              errno = EBUSY;
              return -1;
            }
          }
          l.flags = want;
          d->flags = l.flags;
          return 0;
        }
        errno = EINVAL;
        return -1;
      }
      default:
        errno = ENOTTY;
        return -1;
    }
  }
  void dev_numbers(unsigned& major, unsigned& minor) override {
    major = kMediaMajor;
    minor = 0;
  }
};

}  // namespace

// Rebuilds the whole graph from scratch; the decoder entity takes its name from b.chip_name. The
// subdevices use minors kSubdevMinorBase+0 to +3, and the video nodes use minors 0, 1, 3, 4 and 5.
void media_graph_build(Board& b) {
  b.entities.clear();
  b.links.clear();
  const uint32_t sub = MEDIA_ENT_T_V4L2_SUBDEV;
  const uint32_t node = MEDIA_ENT_T_DEVNODE_V4L;
  add_entity(b, kEntDecoder, b.chip_name, MEDIA_ENT_T_V4L2_SUBDEV_DECODER, kV4lMajor, kSubdevMinorBase + 0,
             {MEDIA_PAD_FL_SOURCE});
  add_entity(b, kEntCcdc, "DAVINCI CCDC", sub, kV4lMajor, kSubdevMinorBase + 1, {MEDIA_PAD_FL_SINK, MEDIA_PAD_FL_SOURCE});
  add_entity(b, kEntPrev, "DAVINCI PREVIEWER", sub, kV4lMajor, kSubdevMinorBase + 2,
             {MEDIA_PAD_FL_SINK, MEDIA_PAD_FL_SOURCE});
  add_entity(b, kEntRsz, "DAVINCI RESIZER", sub, kV4lMajor, kSubdevMinorBase + 3,
             {MEDIA_PAD_FL_SINK, MEDIA_PAD_FL_SOURCE, MEDIA_PAD_FL_SOURCE});
  add_entity(b, kEntRszA, "DAVINCI VIDEO RSZ output", node, kV4lMajor, 0, {MEDIA_PAD_FL_SINK});
  add_entity(b, kEntRszB, "DAVINCI VIDEO RSZB output", node, kV4lMajor, 1, {MEDIA_PAD_FL_SINK});
  // Memory paths of the front end and previewer: in the graph, without nodes on this board.
  add_entity(b, kEntCcdcOut, "DAVINCI VIDEO CCDC output", node, kV4lMajor, 3, {MEDIA_PAD_FL_SINK});
  add_entity(b, kEntPrvIn, "DAVINCI VIDEO PRV input", node, kV4lMajor, 4, {MEDIA_PAD_FL_SOURCE});
  add_entity(b, kEntPrvOut, "DAVINCI VIDEO PRV output", node, kV4lMajor, 5, {MEDIA_PAD_FL_SINK});
  const uint32_t on = MEDIA_LNK_FL_ENABLED, fixed = MEDIA_LNK_FL_ENABLED | MEDIA_LNK_FL_IMMUTABLE;
  // At first the memory paths are enabled: CCDC to its output node, PRV input to the previewer,
  // and the previewer to its output node. The three links of the capture chain start disabled, so
  // chain_enabled is false until the program enables them. The resizer's links to its two output
  // nodes are fixed on.
  b.links = {
      {kEntDecoder, 0, kEntCcdc, 0, 0},
      {kEntCcdc, 1, kEntCcdcOut, 0, on},
      {kEntCcdc, 1, kEntPrev, 0, 0},
      {kEntPrvIn, 0, kEntPrev, 0, on},
      {kEntPrev, 1, kEntRsz, 0, 0},
      {kEntPrev, 1, kEntPrvOut, 0, on},
      {kEntRsz, 1, kEntRszA, 0, fixed},
      {kEntRsz, 2, kEntRszB, 0, fixed},
  };
}

// output selects the resizer source pad and node: 0 uses pad 1 into RSZ A, 1 uses pad 2 into RSZB.
// The chain counts only if all four links exist, are enabled and are visible; hiding any entity on
// the way makes it false.
bool chain_enabled(Board& b, int output) {
  const MediaLink want[4] = {{kEntDecoder, 0, kEntCcdc, 0, 0},
                             {kEntCcdc, 1, kEntPrev, 0, 0},
                             {kEntPrev, 1, kEntRsz, 0, 0},
                             {kEntRsz, uint32_t(1 + output), uint32_t(output ? kEntRszB : kEntRszA), 0, 0}};
  for (const auto& w : want) {
    bool ok = false;
    for (const auto& l : b.links)
      if (l.src_entity == w.src_entity && l.src_pad == w.src_pad && l.sink_entity == w.sink_entity &&
          l.sink_pad == w.sink_pad && (l.flags & MEDIA_LNK_FL_ENABLED) && link_visible(b, l))
        ok = true;
    if (!ok)
      return false;
  }
  return true;
}

std::shared_ptr<SimDevice> make_media_device() { return std::make_shared<MediaDevice>(); }

}  // namespace capsim
