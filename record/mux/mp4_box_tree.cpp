// Box tree operations: nodes, children, lookups and growable tables.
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
// Box tree operations

Mp4Box* box_new(size_t record_size, uint32_t type, uint64_t declared_size) {
  // The record is never smaller than the shared header, so the header fields always fit; calloc
  // leaves the type's own fields zeroed, and a new box owns its tables and has its size marked
  // dirty.
  if (record_size < sizeof(Mp4Box))
    record_size = sizeof(Mp4Box);
  auto* b = static_cast<Mp4Box*>(std::calloc(1, record_size));
  if (!b) {
    log_printf("%s: out of memory for box %c%c%c%c\n", __func__, FCC(type));
    return nullptr;
  }
  b->type = type;
  b->size = declared_size;
  b->flags = BOX_ALLOCATED | BOX_OWNS_TABLES | BOX_SIZE_DIRTY;
  return b;
}

// A box without BOX_GROWABLE comes back as it is. A heap record this code owns is resized with
// realloc. Anything else, or no box at all, gets a fresh zeroed record that takes a copy of the
// header and owns it from then on. On failure it returns null and leaves *node as it was.
Mp4Box* extendBox(Mp4Box** node, size_t record_size) {
  Mp4Box* b = *node;
  if (b && !(b->flags & BOX_GROWABLE))
    return b;
  if (record_size < sizeof(Mp4Box))
    record_size = sizeof(Mp4Box);
  if (b && (b->flags & BOX_ALLOCATED) && !(b->flags & BOX_CALLER_MEMORY)) {
    auto* grown = static_cast<Mp4Box*>(std::realloc(b, record_size));
    if (!grown) {
      log_printf("%s: failed to realloc size=%zd\n", "extendBox", record_size);
      return nullptr;
    }
    // realloc keeps the header; the type's fields start zeroed.
    std::memset(reinterpret_cast<uint8_t*>(grown) + sizeof(Mp4Box), 0, record_size - sizeof(Mp4Box));
    *node = grown;
    return grown;
  }
  auto* fresh = static_cast<Mp4Box*>(std::calloc(1, record_size));
  if (!fresh)
    return nullptr;
  if (b)
    *fresh = *b;
  fresh->flags = uint8_t((fresh->flags | BOX_ALLOCATED | BOX_OWNS_TABLES) & ~BOX_CALLER_MEMORY);
  *node = fresh;
  return fresh;
}

void box_append_child(Mp4Box* child, Mp4Box* parent) {
  if (!child || !parent)
    return;
  child->parent = parent;
  child->next_sibling = nullptr;
  if (!parent->first_child) {
    parent->first_child = child;
  } else {
    Mp4Box* last = parent->first_child;
    while (last->next_sibling)
      last = last->next_sibling;
    last->next_sibling = child;
  }
  // The child's size is added to every ancestor: a child of 20 under a parent of 100 and a
  // grandparent of 300 makes them 120 and 320.
  for (Mp4Box* a = parent; a; a = a->parent)
    a->size += child->size;
}

void box_free(Mp4Box* node) {
  if (!node)
    return;
  // Each call unlinks the first child from this node, so the loop ends once none are left.
  while (node->first_child)
    box_free(node->first_child);  // unlinks itself
  if (Mp4Box* p = node->parent) {
    Mp4Box** link = &p->first_child;
    while (*link && *link != node)
      link = &(*link)->next_sibling;
    if (*link)
      *link = node->next_sibling;
    // The node's size is taken off every ancestor, clamped at zero rather than wrapping.
    for (Mp4Box* a = p; a; a = a->parent)
      a->size = a->size >= node->size ? a->size - node->size : 0;
    node->parent = nullptr;
  }
  if (node->flags & BOX_OWNS_TABLES)
    free_tables(node);
  if ((node->flags & BOX_ALLOCATED) && !(node->flags & BOX_CALLER_MEMORY))
    std::free(node);
}

Mp4Box* box_find_child(const Mp4Box* box, uint32_t type) {
  if (!box)
    return nullptr;
  for (Mp4Box* c = box->first_child; c; c = c->next_sibling)
    if (c->type == type)
      return c;
  return nullptr;
}

Mp4Box* box_parent(const Mp4Box* box) { return box ? box->parent : nullptr; }

// Follows the types in order, one child level each; a missing step or a null box gives null, and
// an empty list gives the box itself.
Mp4Box* box_find_path(const Mp4Box* box, std::initializer_list<uint32_t> types) {
  const Mp4Box* b = box;
  for (uint32_t t : types) {
    b = box_find_child(b, t);
    if (!b)
      return nullptr;
  }
  return const_cast<Mp4Box*>(b);
}

// elst and trun entries use their in-memory structs, sgpd and stz2 use 4 bytes, and the rest use
// table_layout words times 4 (co64: 2 words, 8 bytes).
size_t box_table_entry_bytes(uint32_t type) {
  if (type == T("elst"))
    return sizeof(ElstEntry);
  if (type == T("trun"))
    return sizeof(TrunEntry);
  if (type == T("sgpd") || type == T("stz2"))
    return 4;
  return table_layout(type).words * 4;
}

// Up to 1 MiB the size is a power of two from 64 (100 bytes become 128); above that it rounds up
// to whole MiB (1.5 MiB becomes 2 MiB). A count of zero allocates nothing. The table never
// shrinks, and if realloc fails the old entries stay.
int grow_table(BoxTable* t, uint32_t count, size_t entry_bytes) {
  uint64_t need = uint64_t(count) * entry_bytes;
  if (need == 0)
    return 0;
  uint64_t alloc;
  if (need > (1u << 20)) {
    alloc = (need + (1u << 20) - 1) & ~uint64_t((1u << 20) - 1);
  } else {
    alloc = 64;
    while (alloc < need)
      alloc <<= 1;
  }
  if (alloc > 0xFFFFFFFFull) {
    log_printf("failed to allocate %llu bytes\n", (unsigned long long)alloc);
    return -1;
  }
  if (alloc == t->alloc && t->entries)
    return 0;
  if (alloc < t->alloc && t->entries)
    return 0;
  void* p = std::realloc(t->entries, alloc);
  if (!p) {
    log_printf("failed to allocate %u bytes\n", unsigned(alloc));
    return -1;
  }
  t->entries = p;
  t->alloc = uint32_t(alloc);
  return 0;
}

EditList edit_list_find(const Mp4Box* trak) {
  Mp4Box* edts = box_find_child(trak, T("edts"));
  Mp4Box* node = box_find_child(edts, T("elst"));
  // Without an edts or elst the matching fields are null; box_find_child accepts the null edts.
  return {edts, node, node ? box_as<BoxTable>(node) : nullptr};
}

ElstEntry* edit_list_entries(const EditList& l) {
  return l.table ? static_cast<ElstEntry*>(l.table->entries) : nullptr;
}

bool edit_list_leads_empty(const EditList& l) {
  const ElstEntry* e = edit_list_entries(l);
  return e && l.table->count && e[0].media_time == -1;
}

int edit_list_grow(const EditList& l, uint32_t count) { return grow_table(l.table, count, sizeof(ElstEntry)); }

// Both edts and node must be present, since both are dereferenced.
void edit_list_mark_dirty(const EditList& l) {
  l.edts->flags |= BOX_SIZE_DIRTY;
  l.node->flags |= BOX_SIZE_DIRTY;
}

// Known box types are tried first, then sample entries under the handler; 0 when neither matches.
size_t box_record_size(uint32_t type, uint32_t handler) {
  if (const BoxDesc* d = find_desc(type))
    return d->record_size;
  if (const BoxDesc* d = sample_entry_desc(type, handler))
    return d->record_size;
  return 0;
}

