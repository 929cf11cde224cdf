// A delta code for pictures in the OSD's pixel format (RGB565 colour plus a
// 4-bit blend value per pixel). The encoder compares a 32-bit ARGB picture
// with the picture an image holds, brings the image up to date and emits runs
// of pixels to leave alone, to make transparent and to paint in one colour,
// with blend changes between them. The decoder applies such a stream to a
// colour and an attribute plane and can stop and resume at any code boundary.
//
// Pixels are one sequence in row order over the whole picture; runs may cross
// line ends. Codes (counts in pixels):
//   00-3F          skip n + 1 (1-64)
//   40-7F          n + 1 transparent (blend 0, colour kept)
//   80-BF c0 c1    n + 1 painted with colour c1c0 at the current blend
//   C0-CF b        skip (n << 8 | b) + 65 (65-4160)
//   D0-DF b        transparent run, the same counts
//   E0-EF b c0 c1  colour run, the same counts
//   F0             end of picture
//   F1-F7          current blend = low 3 bits
//   F8-FF b1 b2    skip (n << 16 | b1 << 8 | b2) + 4161 (4161-528448)
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

// An image: the picture the stream's receiver holds, and the last stream.
// One allocation holds the record and both planes; the stream is its own.
struct OsdRleImage {
  int32_t width;
  int32_t height;
  uint16_t* colour;  // width x height RGB565 pixels, lines packed
  uint8_t* attr;     // width x height blend values, two a byte, the even pixel in the high nibble
  uint8_t* stream;
  uint32_t capacity;  // bytes; grows in steps of kOsdRleStreamStep
  uint32_t length;
};

constexpr uint32_t kOsdRleStreamStep = 4096;
constexpr uint8_t kOsdRleInitialBlend = 7;

// An image with both planes cleared (black, transparent) and an empty stream;
// null for a non-positive size, a picture of more than 2^30 pixels or when
// memory runs out.
OsdRleImage* osd_rle_create(int width, int height);
void osd_rle_free(OsdRleImage* image);

// Empties the stream and encodes argb (width x height pixels) against the
// image's planes, bringing them up to date. 0, or -1 when the stream could
// not grow (the stream is then empty; the planes hold the picture up to the
// pixel reached).
int osd_rle_encode(OsdRleImage* image, const uint32_t* argb);
const uint8_t* osd_rle_data(const OsdRleImage* image);
uint32_t osd_rle_length(const OsdRleImage* image);
// Writes the stream with one write call; the call's result.
long osd_rle_write(const OsdRleImage* image, int fd);

// Where a decoder stands between calls.
struct OsdRleDecoder {
  uint16_t* colour;
  uint8_t* attr;
  uint32_t pixels;  // of the picture: no code may pass them
  uint32_t position;
  uint8_t blend;
  bool end;     // the last code applied was the end of the picture
  bool failed;  // a code would have passed the picture's end: nothing more is applied
};

// Position 0, blend 7, flags clear, over planes of pixels pixels.
void osd_rle_decoder_init(OsdRleDecoder* state, uint16_t* colour, uint8_t* attr, uint32_t pixels);
// Applies whole codes of bytes and returns the bytes consumed. It stops before
// a code that is not complete, after 0xF0 (end set, position back to 0), and
// before a code that would pass the picture's end (failed set).
size_t osd_rle_decode(std::span<const uint8_t> bytes, OsdRleDecoder* state);

// Decodes encoded's stream onto reference's planes and compares them with
// encoded's planes: 0 when they are equal, else -1 with "color buffer check
// failed" or "attr buffer check failed" on standard error.
int osd_rle_check(const OsdRleImage* encoded, OsdRleImage* reference);
