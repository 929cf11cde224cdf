// rwBox: one walk reads, writes or prints a box by its description
// (mp4_box_internal.h); box sizes measured and settled.
#include <cinttypes>
#include <cstdarg>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include "core/byte_order.h"
#include "core/log.h"
#include "record/mux/mp4_box_internal.h"
#include "record/mux/mp4_internal.h"

using namespace mp4_box;

// ---------------------------------------------------------------------------
// rwBox

namespace {

// One box on its way through rwBox.
struct BoxWalk {
  muxer* m;
  Mp4Box* box;
  bool reader;
  uint8_t saved_depth;  // the nesting before this box
  int depth;            // this box's nesting (for the dump)
  Mp4Box* parent;
  bool in_stsd;         // a sample entry: its record depends on the track's handler
  const BoxDesc* d;     // its description, none for an unknown type
  uint64_t start;       // where its header begins
  uint64_t end;         // reader: where its content must end (clamped to the parent and the input)
};

// The walk gives up on the box: the position back at `to`, the nesting as it was.
Mp4Box* give_up(BoxWalk& w, uint64_t to) {
  muxer_seek(w.m, to);
  w.m->depth = w.saved_depth;
  return nullptr;
}

// Which description the box has, from where it sits: a sample entry's
// depends on its track's handler.
void describe(BoxWalk& w) {
  muxer* m = w.m;
  w.parent = w.reader ? m->current_parent : w.box->parent;
  w.in_stsd = w.parent && w.parent->type == T("stsd");
  uint32_t handler = m->current_handler;
  if (!w.reader && w.in_stsd) {
    uint32_t h = trak_handler(w.parent);
    if (h)
      handler = h;
  }
  w.d = node_desc(w.box, w.in_stsd, handler);
  w.start = muxer_pos(m);
  w.end = UINT64_MAX;
}

// Reader: the header (a 64-bit size after size 1), the description of its
// type, and where its content ends. false (with the position back at the
// start) for a corrupt size or at the end of the input.
bool read_header(BoxWalk& w) {
  muxer* m = w.m;
  Mp4Box* box = w.box;
  const uint64_t start = w.start;
  const uint64_t parent_end = m->read_end;
  uint32_t size32 = 0, type = 0;
  rw_u32(m, &size32);
  rw_u32(m, &type);
  uint64_t size = size32;
  uint64_t header = 8;
  if (size32 == 1 && !(m->flags & MUXER_EOF)) {
    rw_u64(m, &size);
    header = 16;
  }
  box->type = type;
  box->size = size;
  box->payload_offset = start + header;
  w.in_stsd = w.parent && w.parent->type == T("stsd");
  w.d = w.in_stsd ? sample_entry_desc(type, m->current_handler) : find_desc(type);
  if (!(m->flags & MUXER_EOF)) {
    uint64_t in_end = input_end(m);
    if (m->out.dest && start + size > in_end && !(size < header)) {
      // A remux source says so; every box, an mdat too, is read again
      // whole from the next window, which starts at it.
      if (m->linked)
        log_printf("%s: short input type=%c%c%c%c size=%llu @%llu\n", "rwBox", FCC(type), (unsigned long long)size,
                   (unsigned long long)start);
      m->flags |= MUXER_EOF;
    }
    if (size < header) {
      log_printf("%s: corrupt input type:=%c%c%c%c size=%llu\n", "rwBox", FCC(type), (unsigned long long)size);
      mp4_set_error(m, MUXER_ERR_BAD_INPUT);
      give_up(w, start);
      return false;
    }
    w.end = start + size < start ? UINT64_MAX : start + size;
    if (parent_end && w.end > parent_end)
      w.end = parent_end;
    if (w.end > in_end)
      w.end = in_end;
  }
  if (m->flags & MUXER_EOF) {
    if (m->flags & MUXER_DUMP)
      log_printf("%s: seeking back to %llu\n", "rwBox", (unsigned long long)start);
    give_up(w, start);
    return false;
  }
  return true;
}

// Writer: the version its fields need, its size (measured when dirty) and a
// header of 8 bytes, or of 16 above 4 GiB.
void write_header(BoxWalk& w) {
  muxer* m = w.m;
  Mp4Box* box = w.box;
  if (w.d)
    box->version = writer_version(w.d, box);
  if (box->flags & BOX_SIZE_DIRTY)
    box->size = checkBoxSize(box);
  uint64_t size = box->size;
  if (size > 0xFFFFFFFFull) {
    write_u32(m, 1);
    write_u32(m, box->type);
    uint8_t b[8];
    store_be64(b, size);
    write_n(m, b, 8);
    box->flags |= BOX_LARGE_HEADER;
  } else {
    write_u32(m, uint32_t(size));
    write_u32(m, box->type);
  }
  box->payload_offset = muxer_pos(m);
}

// Reader: the children up to the box's end, linked in their order.
void read_children(BoxWalk& w) {
  muxer* m = w.m;
  Mp4Box* last = nullptr;
  Mp4Box* saved_parent = m->current_parent;
  while (!(m->flags & MUXER_EOF) && muxer_pos(m) <= w.end && w.end - muxer_pos(m) >= 8) {
    m->current_parent = w.box;
    m->read_end = w.end;
    Mp4Box* child = rwBox(m, nullptr);
    if (!child)
      break;
    child->parent = w.box;
    if (last)
      last->next_sibling = child;
    else
      w.box->first_child = child;
    last = child;
  }
  m->current_parent = saved_parent;
}

// A described box: grown to its record (reader), its fields, then its
// children. false when the walk gave up on it.
bool rw_described(BoxWalk& w) {
  muxer* m = w.m;
  const BoxDesc* d = w.d;
  if (w.reader) {
    if (!extendBox(&w.box, d->record_size)) {
      log_printf("%s: failed to allocate memory for box %c%c%c%c\n", "rwBox", FCC(w.box->type));
      mp4_set_error(m, MUXER_ERR_NOMEM);
      give_up(w, w.end);
      return false;
    }
    w.box->record_kind = kind_of(d, w.in_stsd);
  }
  if (m->flags & MUXER_DUMP)
    dump_printf(w.depth, "%c%c%c%c  size: %llu\n", FCC(w.box->type), (unsigned long long)w.box->size);
  BoxCtx c{m, w.box, w.start, w.end, w.depth};
  uint64_t saved_end = m->read_end;
  m->read_end = w.reader ? w.end : 0;
  rw_content(c, d);
  if (w.reader && (m->flags & MUXER_EOF)) {
    // The input ended inside the box: none, and the position back at its start.
    m->read_end = saved_end;
    box_free(w.box);
    give_up(w, w.start);
    return false;
  }
  if (m->flags & MUXER_DUMP)
    dump_fields(c, d->fields, d->field_count);
  if (d->attrs & A_CHILDREN) {
    if (w.reader)
      read_children(w);
    else
      for (Mp4Box* child = w.box->first_child; child; child = child->next_sibling)
        rwBox(m, child);
  }
  m->read_end = saved_end;
  return true;
}

// A box of a type without a description: a reader keeps its header, a writer
// writes its children (an unknown box's payload, when it carries one).
bool rw_undescribed(BoxWalk& w) {
  muxer* m = w.m;
  if (w.in_stsd)
    log_printf("%s: handler type not set\n", "rwBox");
  if (m->flags & MUXER_DUMP)
    dump_printf(w.depth, "%c%c%c%c  size: %llu\n", FCC(w.box->type), (unsigned long long)w.box->size);
  if (!w.reader) {
    for (Mp4Box* child = w.box->first_child; child; child = child->next_sibling)
      rwBox(m, child);
    return true;
  }
  w.box->record_kind = BOX_RECORD_PLAIN;
  Mp4Box* plain = heap_copy_header(w.box);
  if (!plain) {
    log_printf("%s: failed to allocate memory for box %c%c%c%c\n", "rwBox", FCC(w.box->type));
    mp4_set_error(m, MUXER_ERR_NOMEM);
    give_up(w, w.end);
    return false;
  }
  w.box = plain;
  return true;
}

// Writer: a box that came out larger (or was dirty) gets its true size; one
// that came out smaller is padded with a free box.
void settle_written_size(BoxWalk& w) {
  muxer* m = w.m;
  Mp4Box* box = w.box;
  uint64_t actual = muxer_pos(m) - w.start;
  if (actual == box->size)
    return;
  if ((box->flags & BOX_SIZE_DIRTY) || actual > box->size) {
    if (m->flags & MUXER_DUMP)
      dump_printf(w.depth, "(actual %c%c%c%c box size %llu)\n", FCC(box->type), (unsigned long long)actual);
    box->size = actual;
    updateBoxSize(m, box);
  } else if (actual + 8 <= box->size) {
    uint64_t gap = box->size - actual;
    write_u32(m, uint32_t(gap));
    write_u32(m, (m->flags & MUXER_QUICKTIME) ? T("wide") : T("free"));
    write_n(m, nullptr, int64_t(gap - 8));
  }
}

// A reader goes on where the box really ends in its input (its end clamped
// to the parent and the input): a declared size that runs past them, or
// past the top of the position range, would leave the position where no
// seek can follow, and a FILE reader would then read on from wherever its
// stream stood. Only a remux source's mdat that runs on past the current
// window keeps its declared end, where the next window begins.
Mp4Box* leave_box(BoxWalk& w) {
  muxer* m = w.m;
  uint64_t box_end = w.start + w.box->size;
  if (w.reader && (box_end < w.start || !(m->out.dest && m->linked)))
    box_end = w.end;
  if (!w.reader || !(m->flags & MUXER_EOF))
    muxer_seek(m, box_end);
  w.box->flags &= uint8_t(~BOX_GROWABLE);
  m->depth = w.saved_depth;
  return w.box;
}

}  // namespace

Mp4Box* rwBox(muxer* m, Mp4Box* box) {
  const bool reader = mp4_is_reader(m);
  Mp4Box stack_header{};
  if (!box) {
    if (!reader) {
      log_printf("%s: attempting to write NULL box\n", "rwBox");
      mp4_set_error(m, MUXER_ERR_NULL_BOX);
      return nullptr;
    }
    // Not linked to the current parent until it comes back whole.
    stack_header.flags = BOX_GROWABLE | BOX_CALLER_MEMORY;
    box = &stack_header;
  }
  BoxWalk w{};
  w.m = m;
  w.box = box;
  w.reader = reader;
  w.saved_depth = m->depth;
  if (++m->depth > max_depth) {
    log_printf("%s: recursion limit reached\n", "rwBox");
    mp4_set_error(m, MUXER_ERR_RECURSION);
    m->depth = w.saved_depth;
    return nullptr;
  }
  w.depth = m->depth - 1;
  describe(w);
  if (reader) {
    if (!read_header(w))
      return nullptr;
  } else {
    write_header(w);
  }
  if (!(w.d ? rw_described(w) : rw_undescribed(w)))
    return nullptr;
  if (!reader)
    settle_written_size(w);
  return leave_box(w);
}

void updateBoxSize(muxer* m, Mp4Box* box) {
  if (mp4_is_reader(m)) {
    log_printf("%s: Can't update box size when reading!\n", "updateBoxSize");
    return;
  }
  uint64_t here = muxer_pos(m);
  if (box->size <= 0xFFFFFFFFull && !(box->flags & BOX_LARGE_HEADER)) {
    muxer_seek(m, box->payload_offset - 8);
    write_u32(m, uint32_t(box->size));
  } else if (box->flags & BOX_LARGE_HEADER) {
    muxer_seek(m, box->payload_offset - 8);
    uint8_t b[8];
    for (int i = 0; i < 8; i++)
      b[i] = uint8_t(box->size >> (56 - 8 * i));
    write_n(m, b, 8);
  } else if ((box->flags & BOX_FREE_BEFORE) && box->payload_offset >= 16) {
    // The 8-byte 'free' box written in front becomes the first half of a
    // 16-byte header: size 1, the type, then the 64-bit size.
    box->size += 8;
    muxer_seek(m, box->payload_offset - 16);
    write_u32(m, 1);
    write_u32(m, box->type);
    uint8_t b[8];
    for (int i = 0; i < 8; i++)
      b[i] = uint8_t(box->size >> (56 - 8 * i));
    write_n(m, b, 8);
    box->flags |= BOX_LARGE_HEADER;
    box->flags &= uint8_t(~BOX_FREE_BEFORE);
  } else {
    log_printf("%s: 64-bit failed  (size=%llu type=%c%c%c%c)\n", "updateBoxSize", (unsigned long long)box->size,
               FCC(box->type));
  }
  muxer_seek(m, here);
}

uint64_t checkBoxSize(const Mp4Box* box) {
  if (!box)
    return 0;
  uint32_t type = box->type;
  bool in_stsd = box->parent && box->parent->type == T("stsd");
  const BoxDesc* d = node_desc(box, in_stsd, in_stsd ? trak_handler(box) : 0);
  uint64_t size;
  if (!d) {
    if (in_stsd)
      log_printf("%s: unhandled handler_type=%c%c%c%c\n", "checkBoxSize", FCC(trak_handler(box)));
    else if (type != T("mp4a") && type != T("avc1"))
      log_printf("%s: unhandled type=%c%c%c%c size=%llu\n", "checkBoxSize", FCC(type), (unsigned long long)box->size);
    return box->size;
  }
  switch (d == find_desc(type) ? type : 0) {
    case T("free"):
    case T("skip"):
    case T("wide"):
    case T("mdat"):
      return box->size;
    case T("stts"):
    case T("ctts"):
    case T("stss"):
    case T("stsc"):
    case T("stco"):
    case T("co64"): {
      const auto* t = box_as<BoxTable>(box);
      size = 16 + uint64_t(t->count) * table_layout(type).file_bytes;
      break;
    }
    case T("stsz"): {
      const auto* t = box_as<BoxTable>(box);
      size = 20 + (t->sample_size ? 0 : uint64_t(t->count) * 4);
      break;
    }
    case T("sbgp"): {
      const auto* t = box_as<BoxTable>(box);
      size = 20 + (box->version == 1 ? 4 : 0) + uint64_t(t->count) * 8;
      break;
    }
    case T("elst"): {
      const auto* t = box_as<BoxTable>(box);
      size = 16 + uint64_t(t->count) * (elst_version1(t) ? 20 : 12);
      break;
    }
    case T("sgpd"): {
      const auto* t = box_as<BoxTable>(box);
      bool v1 = box->version == 1;
      size = 20 + (v1 ? 4 : 0) + uint64_t(t->count) * ((v1 && t->default_length) ? 2 : 6);
      break;
    }
    case T("trun"): {
      const auto* t = box_as<BoxTable>(box);
      uint32_t fl = box->box_flags;
      uint32_t each = ((fl & 0x100) ? 4 : 0) + ((fl & 0x200) ? 4 : 0) + ((fl & 0x400) ? 4 : 0) + ((fl & 0x800) ? 4 : 0);
      size = 16 + ((fl & 1) ? 4 : 0) + ((fl & 4) ? 4 : 0) + uint64_t(t->count) * each;
      break;
    }
    default:
      size = 8 + dry_run_size(box, d, 0);
      break;
  }
  if (d->attrs & A_CHILDREN)
    for (const Mp4Box* c = box->first_child; c; c = c->next_sibling)
      size += checkBoxSize(c);
  if (size > 0xFFFFFFFFull)
    size += 8;
  return size;
}

void mp4_write_child(muxer* m, Mp4Box* box, Mp4Box* parent) {
  m->current_parent = parent;
  box->parent = parent;
  rwBox(m, box);
  box->parent = nullptr;
  box_append_child(box, parent);
  if (mp4_is_reader(m))
    return;
  for (Mp4Box* a = parent; a; a = a->parent) {
    a->flags &= uint8_t(~BOX_SIZE_DIRTY);
    updateBoxSize(m, a);
  }
}
