/*
 * Encodes one JPEG still into a caller's bounded buffer, re-encoding at lower quality while the
 * result overflows, and splices the snapshot metadata block in before the image's end marker.
 * jpeg_encode_bounded changes the quality through XDM_SETPARAMS, so the lowered value stays in the
 * channel's run-time copy for later images. snapshotAppendMetadata works on the bytes and length
 * that the encode returned.
 */
#include "capture/jpeg_still.h"

#include <cstring>

#include "core/log.h"
#include "remote/metadata_blocks.h"

int32_t jpeg_encode_bounded(EncoderCodec& c, const char* who, const char* channel_name, XDM1_BufDesc* in,
                            uint8_t* out, int32_t out_size, bool (*quit)()) {
  if (c.image == nullptr || c.jpeg_params == nullptr || out == nullptr || out_size <= 0)
    return -1;
  IJPEGENC_DynamicParams& p = *c.jpeg_params;
  // Each try rebuilds the output descriptor and the arguments, so only the quality carries over
  // from one try to the next.
  for (int attempt = 1; attempt <= kJpegMaxTries; attempt++) {
    XDM1_BufDesc ob{};
    ob.numBufs = 1;
    ob.descs[0] = {out, out_size, 0};
    IIMGENC1_InArgs ia{sizeof ia};
    IIMGENC1_OutArgs oa{};
    oa.size = sizeof oa;
    const int32_t r = IMGENC1_process(c.image, in, &ob, &ia, &oa);
    if (r != XDM_EOK) {
      log_printf("IMGENC1_process() failed with error (%d ext: 0x%x)\n", r, static_cast<unsigned>(oa.extendedError));
      return -1;
    }
    const int32_t n = oa.bytesGenerated;
    // For an over-size result, quit() is asked first. The last try falls through to the give-up
    // message, and a quality already at kJpegMinQuality ends the encode at once.
    if (n > out_size) {
      if (quit != nullptr && quit())
        return -1;
      const int32_t q = p.imgencDynamicParams.qValue;
      if (attempt == kJpegMaxTries)
        break;
      if (q <= kJpegMinQuality) {
        log_printf("%s: jpeg bytesGenerated=%d does not fit %d bytes at quality %d, given up\n", who, n, out_size, q);
        return -1;
      }
      // The quality drops three steps, with a floor at the minimum: 90 gives 87, and 4 gives 2,
      // after which the next over-size result is given up.
      p.imgencDynamicParams.qValue = q - 3 < kJpegMinQuality ? kJpegMinQuality : q - 3;
      log_printf("%s: jpeg bytesGenerated=%d new JPEGQuality=%d ext=0x%x\n", who, n, p.imgencDynamicParams.qValue,
                 static_cast<unsigned>(oa.extendedError));
      IJPEGENC_Status st{};
      st.imgencStatus.size = sizeof st;
      const int32_t sr = IMGENC1_control(c.image, XDM_SETPARAMS, &p.imgencDynamicParams, &st.imgencStatus);
      if (sr != XDM_EOK) {
        log_printf("%s %d: XDM_SETPARAMS failed, status=%d extendedError=%x (%s)\n", channel_name, __LINE__, sr,
                   static_cast<unsigned>(st.imgencStatus.extendedError),
                   jpegErrorName(st.imgencStatus.extendedError));
        return -1;
      }
      continue;
    }
    // A result without SOI (FF D8) at its start and EOI (FF D9) at its end is encoded again with
    // the quality unchanged; the logged bytes are read only where n reaches them.
    if (n < 4 || out[0] != 0xFF || out[1] != 0xD8 || out[n - 2] != 0xFF || out[n - 1] != 0xD9) {
      log_printf("%s: jpeg bytesGenerated=%d  %02x %02x  %02x %02x qValue=%d ext=0x%x\n", who, n,
                 n > 0 ? out[0] : 0, n > 1 ? out[1] : 0, n > 1 ? out[n - 2] : 0, n > 0 ? out[n - 1] : 0,
                 p.imgencDynamicParams.qValue, static_cast<unsigned>(oa.extendedError));
      continue;
    }
    return n;
  }
  log_printf("%s: no usable JPEG image after %d tries, given up\n", who, kJpegMaxTries);
  return -1;
}

void snapshotAppendMetadata(uint8_t* image, int32_t* length, int32_t capacity) {
  MetadataBlocks& b = metadata_blocks();
  std::lock_guard<std::mutex> guard(b.lock);
  const MetadataBlock& blk = b.snapshot;
  const int64_t blk_len = static_cast<int64_t>(blk.data.size());
  log_printf("snapshot metadata ptr=%p len=%d en=%d\n", static_cast<const void*>(blk.data.data()),
             static_cast<int>(blk_len), blk.enabled);
  // Nothing is added when the block is off or empty, when the image is shorter than its two-byte
  // marker, or when the grown image would pass capacity.
  if (!blk.enabled || blk_len <= 0 || *length < 2 || int64_t{*length} + blk_len > capacity)
    return;
  // The last two bytes are taken as the end marker and overwritten. With a length of 1000 and a
  // 200-byte block, the block fills bytes 998 to 1197, FF D9 goes to 1198 and 1199, and the length
  // becomes 1200.
  uint8_t* at = image + *length - 2;
  std::memcpy(at, blk.data.data(), static_cast<size_t>(blk_len));
  at[blk_len] = 0xFF;
  at[blk_len + 1] = 0xD9;
  *length += static_cast<int32_t>(blk_len);
}
