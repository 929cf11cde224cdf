// JPEG stills, the parts both the still-image loop and the snapshot taken
// for the other channel share: one image encoded into bounded output space
// (lowering the quality while it does not fit) and the snapshot metadata
// appended before its end-of-image marker.
#pragma once

#include <cstdint>

#include "capture/encoder_setup.h"

// Tries one image may take (over-size or bad markers) before it is given up.
constexpr int kJpegMaxTries = 10;
// The lowest quality an over-size image is re-encoded at.
constexpr int kJpegMinQuality = 2;

// Encodes the picture in `in` into out (out_size bytes) with the channel's
// JPEG codec, under the codec and DMA-copy locks the caller holds. An image
// larger than out_size is encoded again 3 quality steps lower (not below 2);
// an image without SOI/EOI markers again as it was; after 10 tries the image
// is given up. `who` names the caller in messages; quit() ends the retries.
// The image's byte count, or -1 after logging why there is none.
int32_t jpeg_encode_bounded(EncoderCodec& codec, const char* who, const char* channel_name, XDM1_BufDesc* in,
                            uint8_t* out, int32_t out_size, bool (*quit)());

// Puts the enabled snapshot metadata block in front of the image's final
// FF D9 when the result fits capacity; *length grows by the block's length.
// Takes the metadata mutex.
void snapshotAppendMetadata(uint8_t* image, int32_t* length, int32_t capacity);
