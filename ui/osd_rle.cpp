// The OSD image run-length codec: encoder, resumable decoder and the check.
#include "ui/osd_rle.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <new>

namespace {

// Limit on width x height. At most 2^30 pixels keeps every pixel index and the pixel count within
// uint32_t, and keeps the colour plane under 2^31 bytes.
constexpr uint64_t kMaxPixels = uint64_t(1) << 30;
// Largest count of a one-byte code. A medium code stores n - 65 in 12 bits, so 65 + 4095 = 4160 is
// the medium maximum. A long skip stores n - 4161 in 19 bits, giving 4161 + 524287 = 528448.
constexpr uint32_t kShortMax = 64;
constexpr uint32_t kMediumMax = 4160;
constexpr uint32_t kLongMax = 528448;
// The end-of-picture code. Blend codes are this plus the blend 1-7, so F1-F7.
constexpr uint8_t kEnd = 0xF0;

// kNone marks that no run is open yet, as before the first pixel of an encode.
enum class RunKind : uint8_t { kNone, kSkip, kClear, kPaint };

// Two blend values share a byte, rounded up: 5 pixels need 3 bytes.
size_t attr_bytes(uint64_t pixels) { return size_t((pixels + 1) / 2); }

// Pixel 6 is the high nibble of byte 3 and pixel 7 its low nibble.
uint8_t attr_get(const uint8_t* attr, uint32_t i) {
  const uint8_t b = attr[i / 2];
  return (i & 1) ? b & 0x0F : b >> 4;
}

// Only the addressed nibble changes; its neighbour is kept, and v is cut to 4 bits.
void attr_set(uint8_t* attr, uint32_t i, uint8_t v) {
  uint8_t& b = attr[i / 2];
  b = (i & 1) ? uint8_t((b & 0xF0) | (v & 0x0F)) : uint8_t((b & 0x0F) | (v << 4));
}

// ---- encoder ----------------------------------------------------------------------

struct Run {
  RunKind kind = RunKind::kNone;
  uint32_t count = 0;
  uint16_t colour = 0;
  uint8_t blend = 0;
};

// emitted_blend is the blend a decoder holds after the bytes put so far. It starts at the
// decoder's initial blend, so a paint run at blend 7 needs no blend code. failed is sticky: once
// set, stream_reserve refuses and put drops bytes.
struct Encoder {
  OsdRleImage* image;
  uint8_t emitted_blend = kOsdRleInitialBlend;
  bool failed = false;
};

// Grows the stream to the next multiple of kOsdRleStreamStep: with length 4095 and 3 more bytes,
// want is 8192. A size past UINT32_MAX or a failed realloc sets failed and keeps the old buffer,
// which realloc leaves in place on failure.
bool stream_reserve(Encoder& e, uint32_t more) {
  OsdRleImage* im = e.image;
  if (e.failed)
    return false;
  if (uint64_t(im->length) + more <= im->capacity)
    return true;
  const uint64_t want = (uint64_t(im->length) + more + kOsdRleStreamStep - 1) / kOsdRleStreamStep * kOsdRleStreamStep;
  if (want > UINT32_MAX) {
    e.failed = true;
    return false;
  }
  auto* grown = static_cast<uint8_t*>(std::realloc(im->stream, size_t(want)));
  if (!grown) {
    e.failed = true;
    return false;
  }
  im->stream = grown;
  im->capacity = uint32_t(want);
  return true;
}

// The bytes are either all written or, when the stream cannot grow, none are; the loss shows only
// through the failed flag.
void put(Encoder& e, std::initializer_list<uint8_t> bytes) {
  if (!stream_reserve(e, uint32_t(bytes.size())))
    return;
  for (uint8_t b : bytes)
    e.image->stream[e.image->length++] = b;
}

// The count code of a run: one byte up to 64, two up to 4160, three for longer skips.
void put_count(Encoder& e, RunKind kind, uint32_t n) {
  // Short codes start at 00, 40 or 80 and medium codes at C0, D0 or E0, by kind; only skip, clear
  // and paint runs reach here.
  const uint8_t short_base = kind == RunKind::kSkip ? 0x00 : kind == RunKind::kClear ? 0x40 : 0x80;
  const uint8_t medium_base = kind == RunKind::kSkip ? 0xC0 : kind == RunKind::kClear ? 0xD0 : 0xE0;
  // Only skips have a three-byte form, so clear and paint runs stop at 4160.
  const uint32_t limit = kind == RunKind::kSkip ? kLongMax : kMediumMax;
  // continues() closes a run at these limits and each run starts at 1, so the encoder's runs stay
  // within them.
  if (n == 0 || n > limit) {
    std::fprintf(stderr, "count is too large: %u mode=%u\n", n, unsigned(kind));
    return;
  }
  // A skip of 1 is 00 and a paint of 64 is BF.
  if (n <= kShortMax) {
    put(e, {uint8_t(short_base + n - 1)});
  } else if (n <= kMediumMax) {
    // A clear of 100 gives m = 35 and the bytes D0 23.
    const uint32_t m = n - (kShortMax + 1);
    put(e, {uint8_t(medium_base | (m >> 8)), uint8_t(m)});
  } else {
    // A skip of 5000 gives m = 839 = 0x347 and the bytes F8 03 47.
    const uint32_t m = n - (kMediumMax + 1);
    put(e, {uint8_t(0xF8 | (m >> 16)), uint8_t(m >> 8), uint8_t(m)});
  }
}

void emit(Encoder& e, const Run& r) {
  if (r.kind == RunKind::kNone || r.count == 0)
    return;
  // A blend code precedes a paint run only when its blend differs from the last one put; skip and
  // clear runs do not depend on the blend.
  if (r.kind == RunKind::kPaint && r.blend != e.emitted_blend) {
    if (r.blend == 0) {
      std::fprintf(stderr, "alpha should not be zero\n");
    } else {
      put(e, {uint8_t(kEnd + r.blend)});
      e.emitted_blend = r.blend;
    }
  }
  put_count(e, r.kind, r.count);
  // The colour follows its count, low byte first.
  if (r.kind == RunKind::kPaint)
    put(e, {uint8_t(r.colour), uint8_t(r.colour >> 8)});
}

// Scales a premultiplied component back to a field whose maximum is top. Component 64 at alpha 128
// gives 64 * 31 / 128 = 15 for a 5-bit field. Results above top are clamped, and callers pass an
// alpha of at least 0x20.
uint8_t scaled(uint32_t component, uint32_t alpha, uint32_t top) {
  return uint8_t(std::min(component * top / alpha, top));
}

// RGB565 of a visible ARGB pixel: opaque ones directly, the others taken as
// premultiplied by their alpha (components clamped to their field).
uint16_t to_rgb565(uint32_t v) {
  const uint32_t r = (v >> 16) & 0xFF, g = (v >> 8) & 0xFF, b = v & 0xFF;
  // For alpha 0xFF the top 5, 6 and 5 bits are kept, so 0xFFFFFFFF becomes 0xFFFF.
  if (v >= 0xFF000000u)
    return uint16_t((r >> 3) << 11 | (g >> 2) << 5 | (b >> 3));
  const uint32_t a = v >> 24;
  return uint16_t(scaled(r, a, 31) << 11 | scaled(g, a, 63) << 5 | scaled(b, a, 31));
}

// What a pixel needs, bringing the image's pixel up to date.
Run classify(OsdRleImage* im, uint32_t i, uint32_t v) {
  // The top three alpha bits are the blend: alpha 0x20-0x3F gives 1 and 0xE0-0xFF gives 7. Below
  // 0x20 the blend is 0, which is what transparent means here.
  const uint8_t blend = uint8_t(v >> 29);
  const bool transparent = v < 0x20000000u;
  const uint8_t held = attr_get(im->attr, i);
  const uint16_t colour = transparent ? 0 : to_rgb565(v);
  // A pixel the image already holds is skipped. A transparent pixel only needs blend 0 there,
  // whatever its colour.
  if (blend == held && (transparent || im->colour[i] == colour))
    return Run{RunKind::kSkip, 1, 0, 0};
  // A clear changes only the attribute plane, as the decoder's clear does, so both sides keep the
  // same colours.
  if (transparent) {
    attr_set(im->attr, i, 0);
    return Run{RunKind::kClear, 1, 0, 0};
  }
  // Updating the image while classifying keeps it equal to what a decoder of this stream holds, so
  // the next encode emits only the differences.
  im->colour[i] = colour;
  attr_set(im->attr, i, blend);
  return Run{RunKind::kPaint, 1, colour, blend};
}

// A pixel joins the open run only if it is of the same kind and the run is below that kind's count
// limit. A paint pixel must also have the same colour and blend.
bool continues(const Run& open, const Run& next) {
  if (open.kind != next.kind)
    return false;
  if (open.count >= (open.kind == RunKind::kSkip ? kLongMax : kMediumMax))
    return false;
  return open.kind != RunKind::kPaint || (open.colour == next.colour && open.blend == next.blend);
}

// ---- decoder ----------------------------------------------------------------------

// A code's length from its first byte.
size_t code_length(uint8_t first) {
  if (first < 0x80)
    return 1;
  if (first < 0xC0)
    return 3;
  if (first < 0xE0)
    return 2;
  if (first < 0xF0)
    return 4;
  if (first < 0xF8)
    return 1;
  return 3;
}

// One decoded count code; colour is set only for paint.
struct Code {
  RunKind kind = RunKind::kNone;
  uint32_t count = 0;
  uint16_t colour = 0;
};

// p must hold code_length(p[0]) bytes. F0-F7 give kNone, because the caller handles them before
// parsing. For example, D0 23 gives a clear of 0x023 + 65 = 100.
Code parse(const uint8_t* p) {
  const uint8_t f = p[0];
  if (f < 0x40)
    return {RunKind::kSkip, uint32_t(f & 0x3F) + 1};
  if (f < 0x80)
    return {RunKind::kClear, uint32_t(f & 0x3F) + 1};
  if (f < 0xC0)
    return {RunKind::kPaint, uint32_t(f & 0x3F) + 1, uint16_t(p[1] | p[2] << 8)};
  const uint32_t medium = (uint32_t(f & 0x0F) << 8 | p[1]) + kShortMax + 1;
  if (f < 0xD0)
    return {RunKind::kSkip, medium};
  if (f < 0xE0)
    return {RunKind::kClear, medium};
  if (f < 0xF0)
    return {RunKind::kPaint, medium, uint16_t(p[2] | p[3] << 8)};
  if (f >= 0xF8)
    return {RunKind::kSkip, (uint32_t(f & 0x07) << 16 | uint32_t(p[1]) << 8 | p[2]) + kMediumMax + 1};
  return {};
}

// The caller has checked that position + count stays within pixels. Skips only advance; paint uses
// the decoder's current blend, and clear sets blend 0 and keeps the colours.
void apply(const Code& c, OsdRleDecoder* s) {
  const uint32_t end = s->position + c.count;
  if (c.kind == RunKind::kClear) {
    for (uint32_t i = s->position; i < end; i++)
      attr_set(s->attr, i, 0);
  } else if (c.kind == RunKind::kPaint) {
    for (uint32_t i = s->position; i < end; i++) {
      s->colour[i] = c.colour;
      attr_set(s->attr, i, s->blend);
    }
  }
  s->position = end;
}

}  // namespace

// One zeroed block holds the record, then the colour plane at the next 16-byte boundary, then the
// attribute plane; for 4 x 3 pixels that is 24 colour bytes and then 6 attribute bytes. Zeroing
// gives every pixel colour 0 and blend 0. The size check is done in 64 bits before the product is
// used.
OsdRleImage* osd_rle_create(int width, int height) {
  if (width <= 0 || height <= 0 || uint64_t(width) * uint64_t(height) > kMaxPixels)
    return nullptr;
  const uint64_t pixels = uint64_t(width) * uint64_t(height);
  const size_t colour_at = (sizeof(OsdRleImage) + 15) & ~size_t(15);
  const size_t attr_at = colour_at + size_t(pixels) * sizeof(uint16_t);
  void* block = std::calloc(1, attr_at + attr_bytes(pixels));
  if (!block)
    return nullptr;
  auto* base = static_cast<uint8_t*>(block);
  // Value-initialising the record leaves stream null and capacity and length 0, so the first
  // encode allocates the stream.
  auto* im = new (block) OsdRleImage{};
  im->width = width;
  im->height = height;
  im->colour = reinterpret_cast<uint16_t*>(base + colour_at);
  im->attr = base + attr_at;
  return im;
}

void osd_rle_free(OsdRleImage* image) {
  if (!image)
    return;
  // The stream is a separate realloc'd buffer; the planes go with the block.
  std::free(image->stream);
  image->~OsdRleImage();
  std::free(image);
}

int osd_rle_encode(OsdRleImage* image, const uint32_t* argb) {
  // The stream buffer and its capacity are reused between encodes; only length restarts.
  image->length = 0;
  Encoder e{image};
  const uint32_t pixels = uint32_t(image->width) * uint32_t(image->height);
  Run open;
  // The loop stops at the first failed growth, and the planes then hold the picture up to pixel i.
  for (uint32_t i = 0; i < pixels && !e.failed; i++) {
    const Run next = classify(image, i, argb[i]);
    if (open.kind != RunKind::kNone && continues(open, next)) {
      open.count++;
      continue;
    }
    // Flushes the closed run. On the first pixel open is kNone, so emit puts nothing.
    emit(e, open);
    open = next;
  }
  // The last open run is flushed before the end code.
  emit(e, open);
  put(e, {kEnd});
  if (e.failed) {
    image->length = 0;
    return -1;
  }
  return 0;
}

const uint8_t* osd_rle_data(const OsdRleImage* image) { return image->stream; }
uint32_t osd_rle_length(const OsdRleImage* image) { return image->length; }

long osd_rle_write(const OsdRleImage* image, int fd) {
  // One write call; a partial count or -1 is passed back unchanged.
  return long(::write(fd, image->stream, image->length));
}

void osd_rle_decoder_init(OsdRleDecoder* state, uint16_t* colour, uint8_t* attr, uint32_t pixels) {
  *state = OsdRleDecoder{colour, attr, pixels, 0, kOsdRleInitialBlend, false, false};
}

// Bytes can be fed in pieces. Each call applies whole codes and returns the bytes consumed, so the
// caller resends the rest together with more bytes.
size_t osd_rle_decode(std::span<const uint8_t> bytes, OsdRleDecoder* s) {
  size_t at = 0;
  while (at < bytes.size() && !s->failed) {
    const uint8_t first = bytes[at];
    const size_t length = code_length(first);
    // An incomplete code is not consumed; at still points to its first byte.
    if (bytes.size() - at < length)
      break;
    // The end code resets position for the next picture and returns at once, leaving any following
    // bytes unread; the blend is kept.
    if (first == kEnd) {
      s->end = true;
      s->position = 0;
      return at + 1;
    }
    s->end = false;
    // F1-F7 set the blend used by later paint runs.
    if (first > kEnd && first < 0xF8) {
      s->blend = first & 0x07;
      at += length;
      continue;
    }
    const Code c = parse(&bytes[at]);
    // position stays within pixels, so this subtraction does not wrap. A run past the end is not
    // applied, and at stays at its first byte.
    if (c.count > s->pixels - s->position) {
      s->failed = true;
      break;
    }
    apply(c, s);
    at += length;
  }
  return at;
}

// reference must hold the planes that encoded held before its encode; decoding the stream onto
// them should then reproduce encoded's planes. A size mismatch returns -1 without decoding.
int osd_rle_check(const OsdRleImage* encoded, OsdRleImage* reference) {
  if (encoded->width != reference->width || encoded->height != reference->height) {
    std::fprintf(stderr, "color buffer check failed\n");
    return -1;
  }
  const uint32_t pixels = uint32_t(encoded->width) * uint32_t(encoded->height);
  OsdRleDecoder state;
  osd_rle_decoder_init(&state, reference->colour, reference->attr, pixels);
  osd_rle_decode({encoded->stream, encoded->length}, &state);
  int result = 0;
  if (std::memcmp(encoded->colour, reference->colour, size_t(pixels) * sizeof(uint16_t)) != 0) {
    std::fprintf(stderr, "color buffer check failed\n");
    result = -1;
  }
  if (std::memcmp(encoded->attr, reference->attr, attr_bytes(pixels)) != 0) {
    std::fprintf(stderr, "attr buffer check failed\n");
    result = -1;
  }
  return result;
}
