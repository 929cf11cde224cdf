// Whole burned-in frames against the per-pixel model: the channel's text
// with its template, static and dynamic slot texts and run-length slots, in
// NV12 and UYVY, at odd and even x, in every font and style; and frames
// that end in a canary, which no move or format change may reach.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "capture/burnin.h"
#include "capture/rle_image.h"
#include "capture/test_access.h"
#include "tests/burnin/burnin_fixture.h"
#include "tests/burnin/image_fixtures.h"
#include "tests/support/burnin_reference.h"

namespace {

constexpr int kW = 720, kH = 480;

size_t frame_bytes(int layout, int width, int height) {
  return layout == 2 ? size_t(width) * 2 * height : size_t(width) * height * 3 / 2;
}

// A 40 x 9 run-length image: bands of every value, transparent gaps, a long run.
std::vector<uint8_t> sample_runs() {
  RleImage img;
  rleBegin(&img, 40, 9, kRleKindRle);
  std::vector<uint8_t> row(40 * 4);
  for (int y = 0; y < 9; ++y) {
    for (int x = 0; x < 40; ++x) {
      const uint8_t v = uint8_t((x / 3 + y) * 17);
      const uint8_t a = uint8_t(((x + y) % 5 == 0) ? 0 : (x % 7) * 40);
      row[size_t(x) * 4 + 0] = row[size_t(x) * 4 + 1] = row[size_t(x) * 4 + 2] = v;
      row[size_t(x) * 4 + 3] = a;
    }
    rleEncodeRowRGBA(&img, row.data());
  }
  rleFinish(&img);
  std::vector<uint8_t> out(img.data, img.data + img.length);
  rleDiscard(&img);
  return out;
}

size_t first_difference(const std::vector<uint8_t>& want, const uint8_t* got) {
  size_t i = 0;
  while (i < want.size() && want[i] == got[i])
    ++i;
  return i;
}

class RenderOracle : public BurninFixture {
 protected:
  // Sets the channel up, renders it twice and compares both frames with the model.
  void check(int layout, int x, int font, int style) {
    SCOPED_TRACE("layout " + std::to_string(layout) + " x " + std::to_string(x) + " font " + std::to_string(font) +
                 " style " + std::to_string(style));
    osdInit(&block_);
    const uint32_t pitch = layout == 2 ? 2 * kW : kW;
    const size_t bytes = frame_bytes(layout, kW, kH);
    ArenaBuf frame(bytes);
    fill_pattern(frame.virt, bytes, 7);
    fill_pattern(dma_.virt, bytes, 8);  // the part of the DMA image a frame of this size uses
    std::vector<uint8_t> model(frame.virt, frame.virt + bytes);
    std::vector<uint8_t> model_dma(dma_.virt, dma_.virt + bytes);

    OsdTextSettings& s = block_.video[0].osd;
    s = OsdTextSettings{};
    s.enabled = uint8_t(font);
    s.transparent = uint8_t(style);
    s.date_format = uint8_t(16 + font % 2);
    s.time_format = uint8_t(style % 7);
    s.x = x;
    s.y = 20;
    std::strcpy(s.message, "Cam ^c ^d ^t^nline\ttwo ^^ end");
    set_format(0, kW, kH, layout);
    attach_dma();
    osdApplyParams(0, &s);

    // Slot 0: a static text (styles 0, 5, 6 in turn); slot 1: the same
    // settings' dynamic text (static under style 6); slots 2 and 3: images.
    const int static_style = (font + style) % 3 == 0 ? 0 : (font + style) % 3 == 1 ? 5 : 6;
    osdSetText(0, x + 5, 200, "STATIC\ntext two", font, static_style);
    osdSetText(1, x + 1, 330, "dyn ^t ^c", font, style);
    const std::vector<uint8_t> runs = sample_runs();
    upload(0, 2, rle_blob(false, 40, 9, runs), x + 30, 24);
    upload(0, 3, rle_blob(true, 40, 9, runs), kW - 25, kH - 5, 5);

    RefChannel ref;
    ref.layout = layout;
    ref.pitch = pitch;
    ref.height = kH;
    ref.settings = s;  // after the apply (large fonts lose the dimming styles)
    ref.now = now_;
    ref.dma = model_dma.data();
    ref.slots.push_back(ref_static_text(ref, model_dma.data(), x + 5, 200, "STATIC\ntext two", font, static_style));
    ref.slots.push_back(dynamic_or_static(ref, model_dma.data(), x + 1, 330, "dyn ^t ^c", font, style));
    std::vector<uint8_t> runs_copy = runs;
    ref.slots.push_back(image_slot(runs_copy, 1, x + 30, 24, 0));
    ref.slots.push_back(image_slot(runs_copy, 2, kW - 25, kH - 5, 5));
    ASSERT_TRUE(std::memcmp(dma_.virt, model_dma.data(), bytes) == 0) << "static texts in the DMA image";

    for (uint32_t n = 0; n < 2; ++n) {
      osdRender(0, frame.virt, frame.phys);
      ref.counter = n;
      ref_render(ref, model.data());
      ASSERT_TRUE(std::memcmp(model.data(), frame.virt, bytes) == 0) << "render " << n << " differs at byte "
                                                                     << first_difference(model, frame.virt);
    }
    EXPECT_EQ(2u, osd_frame_count(0));
  }

  OsdSlot dynamic_or_static(const RefChannel& ref, uint8_t* dma, int x, int y, const char* text, int font,
                            int style) {
    if ((font == 3 || font == 4) && (style == 2 || style == 3))
      style = 0;
    if (style == 6)
      return ref_static_text(ref, dma, x, y, text, font, style);
    dyn_ = OsdTextSettings{};
    dyn_.enabled = uint8_t(font);
    dyn_.transparent = uint8_t(style);
    dyn_.x = x;
    dyn_.y = y;
    std::strcpy(dyn_.message, text);
    OsdSlot slot{};
    slot.data = reinterpret_cast<uint8_t*>(&dyn_);
    slot.length = sizeof dyn_;
    slot.state = 4;
    return slot;
  }

  static OsdSlot image_slot(std::vector<uint8_t>& runs, int state, int x, int y, uint32_t alpha) {
    OsdSlot slot{};
    slot.data = runs.data();
    slot.length = uint32_t(runs.size());
    slot.x = x;
    slot.y = y;
    slot.width = 40;
    slot.height = 9;
    slot.alpha = alpha;
    slot.state = state;
    return slot;
  }

  OsdTextSettings dyn_{};
};

TEST_F(RenderOracle, EveryFontStyleLayoutAndAlignment) {
  for (int layout : {0, 2})
    for (int x : {37, 40})
      for (int font = 1; font <= 4; ++font)
        for (int style = 0; style <= 7; ++style) {
          check(layout, x, font, style);
          if (HasFatalFailure())
            return;
        }
}

TEST_F(RenderOracle, TextOffAndFontsOutOfRange) {
  // Font 0 draws no text but still draws the slots and counts the frame; a
  // font above 4 lays out with font 0's metrics and draws nothing.
  for (int font : {0, 5, 200})
    for (int layout : {0, 2}) {
      check(layout, 11, font, 0);
      if (HasFatalFailure())
        return;
    }
}

}  // namespace

namespace {

// A 24-bit bitmap of width x height in one colour per column band (the
// green rising with the rows as they are stored, bottom row first).
std::vector<uint8_t> striped_bmp(int w, int h) {
  return bmp24(w, h, [h](int x, int y) {
    return FixturePixel{uint8_t(255 - x), uint8_t(x / 7 + (h - 1 - y) * 20), uint8_t(x * 3), 255};
  });
}

constexpr size_t kCanary = 64 * 1024;

class FrameCanary : public BurninFixture {
 protected:
  // Renders channel 0 into a frame of this size that is followed by a canary
  // in the same arena piece; the frame must equal the model and the canary stay.
  void render_and_check(int layout, int width, int height, bool dma = true) {
    const uint32_t pitch = uint32_t(layout == 2 ? 2 * width : width);
    const size_t bytes = layout == 2 ? size_t(pitch) * height : size_t(pitch) * height * 3 / 2;
    ArenaBuf piece(bytes + kCanary);
    ASSERT_NE(nullptr, piece.virt);
    fill_pattern(piece.virt, bytes + kCanary, 21);
    const std::vector<uint8_t> canary(piece.virt + bytes, piece.virt + bytes + kCanary);
    std::vector<uint8_t> model(piece.virt, piece.virt + bytes);
    RefChannel ref;
    ref.layout = layout;
    ref.pitch = pitch;
    ref.height = uint32_t(height);
    ref.settings = block_.video[0].osd;
    ref.now = now_;
    ref.counter = osd_frame_count(0);
    ref.dma = dma ? dma_.virt : nullptr;
    for (int i = 0; i < kOsdSlots; ++i)
      ref.slots.push_back(osd_slot_copy(0, i));
    ref_render(ref, model.data());
    osdRender(0, piece.virt, piece.phys);
    EXPECT_TRUE(std::memcmp(piece.virt + bytes, canary.data(), kCanary) == 0) << "the canary changed";
    EXPECT_TRUE(std::memcmp(piece.virt, model.data(), bytes) == 0) << "the frame differs from the model";
  }
};

TEST_F(FrameCanary, MovedFullWidthImage) {
  for (int layout : {2, 0}) {
    SCOPED_TRACE("layout " + std::to_string(layout));
    set_format(0, 1920, 1080, layout);
    attach_dma();
    upload(0, 5, striped_bmp(1920, 8), 0, 100, 0x7FFF);
    wait_decodes();
    OsdSlot s = osd_slot_copy(0, 5);
    ASSERT_EQ(3, s.state);
    EXPECT_EQ(1920, s.width);
    // Moved so that 20 columns and 4 lines remain in the frame.
    upload(0, 5, {0, 0, 0}, 1900, 1076, 0x7FFF);
    render_and_check(layout, 1920, 1080);
    upload(0, 5, {0, 0, 0}, -1915, -6, 0x7FFF);  // over the top left corner
    render_and_check(layout, 1920, 1080);
  }
}

TEST_F(FrameCanary, FormatChangeUnderRawSlots) {
  set_format(0, 1920, 1080, 2);
  attach_dma();
  block_.video[0].osd.enabled = 2;
  std::strcpy(block_.video[0].osd.message, "^d ^t");
  osdApplyParams(0, &block_.video[0].osd);
  upload(0, 0, striped_bmp(1920, 40), 0, 1000, 0x7FFF);  // raw, drawn under 1080p UYVY
  osdSetText(1, 1800, 1060, "static text", 4, 0);         // raw, drawn under 1080p UYVY
  upload(0, 2, rle_blob(false, 300, 2, {0xF0, 0xFF, 0xF0, 13, 0xA0, 0xFF, 0xA0, 13}), 1100, 718);
  wait_decodes();
  ASSERT_EQ(3, osd_slot_copy(0, 0).state);
  ASSERT_EQ(3, osd_slot_copy(0, 1).state);
  render_and_check(2, 1920, 1080);
  // Output A becomes 720p NV12: the uploaded window is skipped; the static
  // text is drawn again, laid out for the new frames (as a text set now
  // would be), and shown; the rest is drawn inside.
  std::vector<uint8_t> model(dma_.virt, dma_.virt + kOsdDmaImageSize);
  RefChannel p720;
  p720.pitch = 1280;
  p720.height = 720;
  p720.settings = block_.video[0].osd;
  const OsdSlot want = ref_static_text(p720, model.data(), 1800, 1060, "static text", 4, 0);
  set_format(0, 1280, 720, 0);
  const OsdSlot text = osd_slot_copy(0, 1);
  EXPECT_EQ(3, text.state);
  EXPECT_EQ(1280, text.drawn_pitch);
  EXPECT_EQ(0, text.drawn_layout);
  EXPECT_EQ((std::vector<int32_t>{want.x, want.y, want.width, want.height}),
            (std::vector<int32_t>{text.x, text.y, text.width, text.height}));
  EXPECT_TRUE(std::memcmp(model.data(), dma_.virt, model.size()) == 0) << "the DMA image differs from the model";
  EXPECT_EQ(3840, osd_slot_copy(0, 0).drawn_pitch) << "the uploaded image is not drawn again";
  render_and_check(0, 1280, 720);
  // A window drawn under 720p NV12, then a change of pitch only: the texts follow it.
  osdSetText(3, 1200, 700, "pitch", 3, 6);
  render_and_check(0, 1280, 720);
  osdSetFrameFormat(0, 1280, 720, 0, 1344);
  EXPECT_EQ(1344, osd_slot_copy(0, 1).drawn_pitch);
  EXPECT_EQ(1344, osd_slot_copy(0, 3).drawn_pitch);
  render_and_check(0, 1344, 720);
  // No DMA image: raw windows are skipped.
  osdSetFrameFormat(0, 1280, 720, 0, 1280);
  osdSetDMA(0, nullptr, 0);
  render_and_check(0, 1280, 720, false);
}

}  // namespace
