// Burn-in channels: the layout's clamp and write-back, the apply's style rule
// and "avsync" readout, static or dynamic slot texts, slot release and
// channel copies.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "capture/burnin.h"
#include "capture/osd_font.h"
#include "capture/test_access.h"
#include "tests/burnin/burnin_fixture.h"

namespace {

using ChannelTest = BurninFixture;

TEST_F(ChannelTest, LayoutClampsAndWritesBack) {
  struct Case {
    int layout, width, height, font, x, y;
    int want_x, want_y, want_per_line;
  };
  const Case cases[] = {
      {0, 720, 480, 1, 10, 20, 10, 20, 88},
      {2, 720, 480, 2, 10, 20, 10, 20, 44},     // UYVY: width is half the pitch
      {0, 720, 480, 1, 5000, 20, 720, 20, 0},   // x beyond the width: stored as the width, nothing drawn
      {0, 720, 480, 3, -7, -9, 0, 0, 37},       // negative: 0
      {0, 720, 480, 4, 0, 1200, 0, 480 - 64, 18},  // below the frame: moved up by the font's height
      {2, 1920, 1080, 0, 1919, 1079, 1919, 1067, 0},  // font 0: the 8x13 metrics
      {0, 720, 480, 7, 100, 470, 100, 467, 77},       // a font above 4 lays out as font 0
      {0, 720, 40, 4, 0, 30, 0, 0, 18},               // a frame lower than the font: y 0
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("font " + std::to_string(c.font) + " at " + std::to_string(c.x) + "," + std::to_string(c.y));
    OsdTextSettings& s = block_.video[1].osd;
    s.enabled = uint8_t(c.font);
    s.x = c.x;
    s.y = c.y;
    set_format(1, c.width, c.height, c.layout);
    OsdTextChannel t;
    osd_channel_layout(1, &t);
    EXPECT_EQ(c.want_x, s.x);
    EXPECT_EQ(c.want_y, s.y);
    EXPECT_EQ(c.want_per_line, t.chars_per_line);
    EXPECT_EQ(uint32_t(c.want_x * (c.layout == 2 ? 2 : 1)) + t.pitch * uint32_t(c.want_y), t.text_offset);
  }
}

TEST_F(ChannelTest, ApplyDropsDimmingStylesOfLargeFontsAndWarnsOfAForeignRecord) {
  struct Case {
    int font, style, want;
  };
  const Case cases[] = {{3, 2, 0}, {4, 3, 0}, {3, 1, 1}, {2, 2, 2}, {1, 3, 3}, {4, 6, 6}};
  set_format(0, 720, 480, 0);
  for (const Case& c : cases) {
    block_.video[0].osd.enabled = uint8_t(c.font);
    block_.video[0].osd.transparent = uint8_t(c.style);
    osdApplyParams(0, &block_.video[0].osd);
    EXPECT_EQ(c.want, block_.video[0].osd.transparent) << "font " << c.font << " style " << c.style;
  }
  // Another channel's record: the warning, the style rule on that record, and
  // the channel laid out with its own.
  block_.video[0].osd.enabled = 4;
  block_.video[0].osd.transparent = 2;
  block_.video[1].osd.y = 5000;
  set_format(1, 720, 480, 0);
  testing::internal::CaptureStdout();
  osdApplyParams(1, &block_.video[0].osd);
  EXPECT_EQ("wrong osd parameter for ch=1\n", testing::internal::GetCapturedStdout());
  EXPECT_EQ(0, block_.video[0].osd.transparent);
  EXPECT_EQ(480 - 13, block_.video[1].osd.y);
  // Out of range or no record: nothing.
  osdApplyParams(4, &block_.video[0].osd);
  osdApplyParams(-1, &block_.video[0].osd);
  osdApplyParams(0, nullptr);
}

TEST_F(ChannelTest, AvsyncReadoutOnceArmed) {
  set_format(0, 720, 480, 0);
  ArenaBuf frame(720 * 480 * 3 / 2);
  OsdTextSettings& s = block_.video[0].osd;
  s.enabled = 1;
  std::strcpy(s.message, "avsync");
  char text[200];
  osdRender(0, frame.virt, frame.phys);  // not armed: the message is a plain template
  osd_channel_text(0, text, sizeof text);
  EXPECT_STREQ("avsync", text);

  osdApplyParams(0, &s);
  osdRender(0, frame.virt, frame.phys);
  osd_channel_text(0, text, sizeof text);
  EXPECT_STREQ("avsync +0 ms 0 0\n", text);

  // Armed for good: another message shows as a template, "avsync" again as the readout.
  std::strcpy(s.message, "cam ^c");
  osdApplyParams(0, &s);
  osdRender(0, frame.virt, frame.phys);
  osd_channel_text(0, text, sizeof text);
  EXPECT_STREQ("cam 0000002", text);
  std::strcpy(s.message, "avsync");
  osdRender(0, frame.virt, frame.phys);
  osd_channel_text(0, text, sizeof text);
  EXPECT_STREQ("avsync +0 ms 0 0\n", text);
  // The message must be exactly "avsync".
  std::strcpy(s.message, "avsync ");
  osdRender(0, frame.virt, frame.phys);
  osd_channel_text(0, text, sizeof text);
  EXPECT_STREQ("avsync ", text);
}

TEST_F(ChannelTest, SetTextStaticOrDynamic) {
  struct Case {
    int font, style;
    const char* text;
    int state;
    int stored_style;  // the dynamic record's style
  };
  const Case cases[] = {
      {1, 0, "plain", 3, 0},  {1, 5, "plain", 3, 0},     {1, 6, "date ^d", 3, 0}, {1, 0, "date ^d", 4, 0},
      {2, 1, "plain", 4, 1},  {2, 4, "plain", 4, 4},     {3, 2, "plain", 3, 0},   {4, 3, "t ^t", 4, 0},
      {2, 2, "plain", 4, 2},  {2, 7, "plain", 4, 7},
  };
  set_format(0, 720, 480, 0);
  attach_dma();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " font " + std::to_string(c.font) + " style " + std::to_string(c.style));
    osdSetText(5, 100, 50, c.text, c.font, c.style);
    const OsdSlot s = osd_slot_copy(0, 5);
    EXPECT_EQ(c.state, s.state);
    if (c.state == 4) {
      ASSERT_NE(nullptr, s.data);
      OsdTextSettings rec;
      std::memcpy(&rec, s.data, sizeof rec);
      EXPECT_STREQ(c.text, rec.message);
      EXPECT_EQ(c.font, rec.enabled);
      EXPECT_EQ(c.stored_style, rec.transparent);
      EXPECT_EQ(0, rec.date_format);
      continue;
    }
    EXPECT_EQ(nullptr, s.data);
    EXPECT_EQ(100, s.x);
    EXPECT_EQ(50, s.y);
    // The measured box: the widest line in cells, one line.
    EXPECT_EQ(int(std::strlen(c.text)) * osdFontWidth[c.font], s.width);
    EXPECT_EQ(osdFontHeight[c.font], s.height);
  }
  // A null text frees the slot; an index above 15 changes no slot.
  osdSetText(5, 0, 0, nullptr, 1, 0);
  EXPECT_EQ(0, osd_slot_copy(0, 5).state);
  osdSetText(16, 0, 0, "x", 1, 0);
  osdSetText(-1, 0, 0, "x", 1, 0);
}

TEST_F(ChannelTest, StaticTextBoxIsClippedToTheFrame) {
  set_format(0, 720, 480, 0);
  attach_dma();
  // Four lines of 19x32 at y 448 (the last place a 32-line text fits): three lines reach below.
  osdSetText(0, 700, 1000, "ab\ncd\nef\ngh", 3, 0);
  OsdSlot s = osd_slot_copy(0, 0);
  EXPECT_EQ(3, s.state);
  EXPECT_EQ(448, s.y);
  EXPECT_EQ(32, s.height);
  EXPECT_EQ(19, s.width);  // the layout allows one 19-pixel cell after x 700
}

TEST_F(ChannelTest, StaticTextNeedsTheDmaImage) {
  set_format(0, 720, 480, 0);
  upload(0, 2, rle_blob(false, 1, 1, {0xF1}));
  osdSetText(2, 10, 10, "plain", 1, 0);  // no DMA image: nothing drawn, the slot is emptied
  EXPECT_EQ(0, osd_slot_copy(0, 2).state);
  attach_dma();
  osdSetText(2, 10, 10, "plain", 1, 0);
  EXPECT_EQ(3, osd_slot_copy(0, 2).state);
  osdSetDMA(0, nullptr, 0);  // capture's exit
  const std::vector<uint8_t> before(dma_.virt, dma_.virt + 720 * 480);
  osdSetText(3, 10, 10, "plain", 1, 0);
  EXPECT_EQ(0, osd_slot_copy(0, 3).state);
  EXPECT_TRUE(std::memcmp(before.data(), dma_.virt, before.size()) == 0);
}

TEST_F(ChannelTest, FreeSlotAndCopyChannel) {
  set_format(0, 720, 480, 0);
  set_format(3, 720, 480, 0);
  upload(0, 1, rle_blob(true, 2, 1, {0xF2}));
  upload(0, 4, rle_blob(false, 2, 1, {0x82}));
  block_.video[0].osd.enabled = 2;
  block_.video[1].osd.enabled = 0;

  osdCopyChannel(0, 3);  // channel 3 shares channel 0's settings record and slot data
  EXPECT_EQ(osd_slot_copy(0, 1).data, osd_slot_copy(3, 1).data);
  EXPECT_EQ(2, osd_slot_copy(3, 1).state);
  osdCopyChannel(0, 1);  // different records: the settings are copied too
  EXPECT_EQ(2, block_.video[1].osd.enabled);
  // A channel that renders gets data of its own: freeing channel 0's slot leaves it intact.
  const OsdSlot copied = osd_slot_copy(1, 4);
  EXPECT_NE(osd_slot_copy(0, 4).data, copied.data);
  osdFreeSlot(4);
  ASSERT_NE(nullptr, copied.data);
  EXPECT_EQ(0x82, copied.data[0]);
  osdCopyChannel(1, 1);
  osdCopyChannel(0, 9);

  osdFreeSlot(16);  // the text goes off; slots stay
  EXPECT_EQ(0, block_.video[0].osd.enabled);
  EXPECT_EQ(2, osd_slot_copy(0, 1).state);
  osdFreeSlot(1);
  const OsdSlot s = osd_slot_copy(0, 1);
  EXPECT_EQ(0, s.state);
  EXPECT_EQ(nullptr, s.data);
  osdFreeSlot(-1);
}

// Channel 3 shares channel 0's slot data: copying back from it, or from it
// after channel 0 let a slot go, never reads data that was freed.
TEST_F(ChannelTest, CopiesFromTheSharingChannelOutliveTheOwnersData) {
  set_format(0, 720, 480, 0);
  set_format(3, 720, 480, 0);
  upload(0, 1, rle_blob(true, 2, 1, {0xF2}));
  upload(0, 4, rle_blob(false, 2, 1, {0x82}));
  osdCopyChannel(0, 3);

  osdCopyChannel(3, 0);  // channel 0's old data goes only after its new copy was made
  const OsdSlot back = osd_slot_copy(0, 4);
  ASSERT_NE(nullptr, back.data);
  EXPECT_EQ(0x82, back.data[0]);
  EXPECT_EQ(2, osd_slot_copy(0, 1).state);

  osdCopyChannel(0, 3);
  osdFreeSlot(4);  // channel 3 forgets the slot with its owner
  EXPECT_EQ(nullptr, osd_slot_copy(3, 4).data);
  osdCopyChannel(3, 1);
  EXPECT_EQ(nullptr, osd_slot_copy(1, 4).data);
  EXPECT_EQ(0, osd_slot_copy(1, 4).state);
  const OsdSlot kept = osd_slot_copy(1, 1);
  ASSERT_NE(nullptr, kept.data);
  EXPECT_NE(osd_slot_copy(0, 1).data, kept.data);
}

}  // namespace
