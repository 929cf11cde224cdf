/*
 * Creates or reuses a channel's H.264 or JPEG encoder instance, applies its run-time records and
 * stores the buffer sizes the codec asks for. setup_encoder picks the path by video mode. Each
 * path builds the records first and lets setCodecName drop an instance of the other algorithm. It
 * then compares the new creation record with the one the instance was made with, to choose between
 * a new instance and an XDM_RESET of the old one. The EncoderCodec is the shared state: its
 * handles, creation records, run-time copies and sizes are written here and read by later encode
 * calls and by jpegApplyParams.
 */
#include "capture/encoder_setup.h"

#include <cstring>
#include <mutex>
#include <sched.h>

#include "core/log.h"
#include "platform/dmai/dmai.h"

// Frees both run-time copies and deletes whichever handles are set, nulling each one so a second
// call does nothing; alg_name is left for setCodecName to compare.
void deleteCodec(EncoderCodec& c) {
  c.h264_params.reset();
  c.jpeg_params.reset();
  if (c.image != nullptr) {
    IMGENC1_delete(c.image);
    c.image = nullptr;
  }
  if (c.video != nullptr) {
    VIDENC1_delete(c.video);
    c.video = nullptr;
  }
}

// A null name on either side counts as a change, so the codec is deleted; an equal name keeps the
// instance for the creation-record check in the set-up functions.
void setCodecName(EncoderCodec& c, const char* alg_name) {
  if (c.alg_name == nullptr || alg_name == nullptr || std::strcmp(c.alg_name, alg_name) != 0) {
    deleteCodec(c);
    c.alg_name = alg_name;
  }
}

namespace {

int setup_h264(EncoderCodec& c, EncoderSettings& s, Engine_Handle engine, XDM_DataSyncPutGetFxn slice_output,
               void* slice_handle) {
  IH264VENC_Params create;
  // The run-time record lives on the heap and is kept only on success: its dynamic record points
  // at its own VUI block, and moving the unique_ptr into the codec keeps that block's address
  // unchanged.
  auto rt = std::make_unique<H264Runtime>();
  h264_build_params(s, slice_output, slice_handle, &create, rt.get());
  // Called after the records are built: a switch from jpegenc deletes the image instance before
  // the comparison below.
  setCodecName(c, "h264enc");

  // An instance made with another creation record (profile, entropy coding,
  // slice mode, content type, rate-control preset, maximum bit rate, size)
  // cannot serve: it is made anew.
  if (c.video != nullptr && std::memcmp(&c.h264_create, &create, sizeof create) != 0) {
    log_printf("%s: encoder creation parameters changed, new instance\n", s.name);
    deleteCodec(c);
  }
  if (c.video == nullptr) {
    c.video = VIDENC1_create(engine, "h264enc", &create.videncParams);
    if (c.video == nullptr) {
      log_printf("%s %d: Failed to open video encode algorithm: %s (0x%x)\n", s.name, __LINE__, "h264enc",
                 static_cast<unsigned>(Engine_getLastError(engine)));
      return -1;
    }
    c.h264_create = create;
  } else {
    log_printf("reusing existing VIDENC1_Handle\n");
    IVIDENC1_Status st{};
    st.size = sizeof st;
    // A failed reset is only logged; the parameter set that follows decides whether the instance
    // is kept.
    if (VIDENC1_control(c.video, XDM_RESET, nullptr, &st) != XDM_EOK)
      log_printf("%s %d: XDM_RESET control failed\n", s.name, __LINE__);
  }

  IVIDENC1_Status st{};
  st.size = sizeof st;
  int32_t r = VIDENC1_control(c.video, XDM_SETPARAMS, &rt->dyn.videncDynamicParams, &st);
  if (r != XDM_EOK) {
    log_printf("%s %d: XDM_SETPARAMS failed, status=%d extendedError=%x %s\n", s.name, __LINE__, r,
               static_cast<unsigned>(st.extendedError), h264ErrorName(st.extendedError));
    h264_dump_params(create, rt->dyn);
    // The instance is deleted, so the next set-up creates a fresh one.
    deleteCodec(c);
    return -1;
  }
  st = IVIDENC1_Status{};
  st.size = sizeof st;
  r = VIDENC1_control(c.video, XDM_GETBUFINFO, &rt->dyn.videncDynamicParams, &st);
  if (r != XDM_EOK) {
    log_printf("%s %d: XDM_GETBUFINFO control failed, status=%d, extendedError=%x\n", s.name, __LINE__, r,
               static_cast<unsigned>(st.extendedError));
    deleteCodec(c);
    return -1;
  }
  sched_yield();
  const XDM_AlgBufInfo& bi = st.bufInfo;
  // The output size is capped at kEncoderMaxOutputSize: a request of 3110400 bytes gives 1048576.
  c.out_size = bi.minOutBufSize[0] > kEncoderMaxOutputSize ? kEncoderMaxOutputSize : bi.minOutBufSize[0];
  c.in_size[0] = bi.minInBufSize[0];
  c.in_size[1] = bi.minInBufSize[1];
  log_printf("inbufsize %d %d %d outbufsize %d %d %d\n", bi.minNumInBufs, bi.minInBufSize[0], bi.minInBufSize[1],
             bi.minNumOutBufs, bi.minOutBufSize[0], bi.minOutBufSize[1]);
  c.h264_params = std::move(rt);
  return 0;
}

int setup_jpeg(EncoderCodec& c, EncoderSettings& s, Engine_Handle engine) {
  IJPEGENC_Params create;
  auto dyn = std::make_unique<IJPEGENC_DynamicParams>();
  jpeg_build_params(s, &create, dyn.get());
  setCodecName(c, "jpegenc");
  if (c.image != nullptr && std::memcmp(&c.jpeg_create, &create, sizeof create) != 0) {
    log_printf("%s: encoder creation parameters changed, new instance\n", s.name);
    deleteCodec(c);
  }
  if (c.image == nullptr) {
    {
      // The instance is created under the DMA-copy lock, taken after the codec lock the caller
      // holds.
      std::lock_guard<std::mutex> dma(Framecopy_dmaLock());
      c.image = IMGENC1_create(engine, "jpegenc", &create.imgencParams);
    }
    if (c.image == nullptr) {
      log_printf("%s %d: Can't open imaging encode algorithm\n", s.name, __LINE__);
      return -1;
    }
    c.jpeg_create = create;
  } else {
    log_printf("reusing existing IMGENC1_Handle\n");
    IJPEGENC_Status st{};
    st.imgencStatus.size = sizeof st;
    if (IMGENC1_control(c.image, XDM_RESET, nullptr, &st.imgencStatus) != XDM_EOK)
      log_printf("%s %d: XDM_RESET control failed\n", s.name, __LINE__);
  }
  // Stored before applying, because jpegApplyParams reads the run-time copy from the codec.
  c.jpeg_params = std::move(dyn);
  const int r = jpegApplyParams(c, s.name);
  log_printf("%s: jpeg in %d %d out %d\n", "setup_encoder", c.in_size[0], c.in_size[1], c.out_size);
  // A refused parameter set leaves no usable encoder.
  return r;
}

}  // namespace

int setup_encoder(EncoderCodec& c, EncoderSettings& s, Engine_Handle engine, XDM_DataSyncPutGetFxn slice_output,
                  void* slice_handle) {
  // The raw modes need no codec and report success; MPEG4 (10) and unknown modes fall to the
  // default and are refused.
  switch (s.video_mode) {
  case VIDEO_MODE_H264:
    return setup_h264(c, s, engine, slice_output, slice_handle);
  case VIDEO_MODE_JPEG:
    return setup_jpeg(c, s, engine);
  case VIDEO_MODE_UYVY:
  case VIDEO_MODE_NV12:
  case VIDEO_MODE_Y8:
    return 0;
  default:
    log_printf("%s %d: unexpected video format 0x%x\n", s.name, __LINE__, static_cast<unsigned>(s.video_mode));
    return -1;
  }
}

int jpegApplyParams(EncoderCodec& c, const char* name) {
  // Both the instance and the run-time copy must exist; otherwise nothing is sent to the codec.
  if (c.image == nullptr || c.jpeg_params == nullptr)
    return -1;
  IJPEGENC_Status st{};
  st.imgencStatus.size = sizeof st;
  int32_t r = IMGENC1_control(c.image, XDM_SETPARAMS, &c.jpeg_params->imgencDynamicParams, &st.imgencStatus);
  if (r != XDM_EOK) {
    log_printf("%s %d: XDM_SETPARAMS failed, status=%d extendedError=%x (%s)\n", name, __LINE__, r,
               static_cast<unsigned>(st.imgencStatus.extendedError), jpegErrorName(st.imgencStatus.extendedError));
    return -1;
  }
  st = IJPEGENC_Status{};
  st.imgencStatus.size = sizeof st;
  r = IMGENC1_control(c.image, XDM_GETBUFINFO, &c.jpeg_params->imgencDynamicParams, &st.imgencStatus);
  if (r != XDM_EOK) {
    log_printf("%s %d: XDM_GETBUFINFO failed, status=%d\n", name, __LINE__, r);
    return -1;
  }
  const XDM_AlgBufInfo& bi = st.imgencStatus.bufInfo;
  c.in_size[0] = bi.minInBufSize[0];
  // Input 1 counts only when the codec wants two input buffers; with one buffer, in_size[1] is 0.
  c.in_size[1] = bi.minNumInBufs > 1 ? bi.minInBufSize[1] : 0;
  c.out_size = bi.minOutBufSize[0] > kEncoderMaxOutputSize ? kEncoderMaxOutputSize : bi.minOutBufSize[0];
  return 0;
}

int jpegSetQuality(EncoderSettings& s, int quality, IJPEGENC_DynamicParams* p) {
  s.jpeg_quality = quality;
  // The settings keep the requested value while the codec gets the clamped one: a request of 100
  // stores 100 and sends 97, and 0 sends 2.
  const int q = quality < 2 ? 2 : quality > 97 ? 97 : quality;
  p->imgencDynamicParams.qValue = q;
  log_printf("JPEG quality = %ld\n", static_cast<long>(q));
  return q;
}
