// The command protocol's burn-in, settings and diagnostic commands, run
// through the command processor on a burn-in module and a parameter block of
// the test's own.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "capture/burnin.h"
#include "capture/test_access.h"
#include "core/dvr_status.h"
#include "core/log.h"
#include "core/param_block.h"
#include "core/soc.h"
#include "core/test_access.h"
#include "remote/cmd_exec.h"
#include "remote/cmd_status.h"
#include "tests/burnin/burnin_fixture.h"
#include "tests/burnin/image_fixtures.h"
#include "tests/support/log_text.h"

namespace {

struct Reply {
  uint8_t status = 0xFF;
  std::vector<uint8_t> payload;  // S included where the reply carries it
  // The payload without the status word that ends it.
  std::vector<uint8_t> body() const {
    return payload.size() >= 4 ? std::vector<uint8_t>(payload.begin(), payload.end() - 4) : payload;
  }
};

// Arguments as bytes: little-endian numbers of the given widths, strings with their terminator.
struct Args {
  std::vector<uint8_t> bytes;
  Args& u8(uint32_t v) {
    bytes.push_back(uint8_t(v));
    return *this;
  }
  Args& u16(uint32_t v) { return u8(v).u8(v >> 8); }
  Args& u32(uint32_t v) { return u16(v).u16(v >> 16); }
  Args& str(const std::string& s) {
    bytes.insert(bytes.end(), s.begin(), s.end());
    return u8(0);
  }
  Args& raw(const std::vector<uint8_t>& b) {
    bytes.insert(bytes.end(), b.begin(), b.end());
    return *this;
  }
};

class RemoteCommands : public BurninFixture {
 protected:
  void SetUp() override {
    BurninFixture::SetUp();
    block_ = kParamDefaults;
    osdInit(&block_);
    set_format(0, 320, 240, 0);
    attach_dma();
    cmd_cleanup();
    cmd_init(&block_);
    map_soc_registers();
  }
  void TearDown() override {
    cmd_cleanup();
    BurninFixture::TearDown();
  }

  // One request through the whole frame check, as the serial thread hands it over.
  Reply call(uint8_t op, const Args& args = {}) {
    CmdPacket rq;
    pkt_init_request(&rq, op);
    pkt_put_bytes(&rq, args.bytes.data(), args.bytes.size());
    pkt_append_checksum(&rq);
    pkt_cobs_encode(&rq);
    const auto frame = pkt_frame(&rq);
    CmdPacket in{};
    std::memcpy(in.bytes, frame.data(), frame.size());
    pkt_decode_frame(&in, frame.size());
    EXPECT_EQ(0, in.error);
    EXPECT_EQ(kCmdRequest, pkt_get_u8(&in));
    CmdPacket out;
    pkt_init_reply(&out);
    cmd_exec(&in, &out);
    Reply r;
    r.status = out.bytes[2];
    r.payload.assign(out.bytes + 3, out.bytes + out.wr);
    return r;
  }

  OsdTextSettings& main() { return block_.video[0].osd; }
};

// A bare status, or the status and the word.
void expect_status(const Reply& r, uint8_t status, bool word, const std::string& what) {
  EXPECT_EQ(status, r.status) << what;
  EXPECT_EQ(word ? 4u : 0u, r.payload.size()) << what;
}

TEST_F(RemoteCommands, SlotSixteenIsChannelZerosOwnText) {
  expect_status(call(60, Args().u8(16).str("Cam ^d")), CMD_OK, true, "text");
  EXPECT_STREQ("Cam ^d", main().message);
  expect_status(call(61, Args().u8(16).u16(100).u16(200)), CMD_OK, true, "position");
  EXPECT_EQ(200, main().x);
  EXPECT_EQ(100, main().y);
  // A style set alone is not applied; the next apply turns a dimming style of font 3 into 0.
  expect_status(call(63, Args().u8(16).u8(2)), CMD_OK, true, "style");
  EXPECT_EQ(2, main().transparent);
  expect_status(call(62, Args().u8(16).u8(3)), CMD_OK, true, "font");
  EXPECT_EQ(3, main().enabled);
  EXPECT_EQ(0, main().transparent);
  // The apply lays the channel out: a y too low for the frame moves up (240 lines, font 3 is 32 high).
  expect_status(call(61, Args().u8(16).u16(239).u16(5)), CMD_OK, true, "low");
  EXPECT_EQ(208, main().y);
  Reply r = call(69, Args().u8(16));
  EXPECT_EQ(0, r.status);
  EXPECT_EQ((std::vector<uint8_t>{3, 0, 208, 0, 5, 0}), r.body());
  expect_status(call(64, Args().u8(13).u8(6)), CMD_OK, true, "formats");
  EXPECT_EQ(13, main().date_format);
  EXPECT_EQ(6, main().time_format);
  EXPECT_EQ((std::vector<uint8_t>{13, 6}), call(65).body());
  // Rendering shows the text with the date expanded.
  char text[180];
  ArenaBuf frame(320 * 240 * 3 / 2);
  osdRender(0, frame.virt, frame.phys);
  osd_channel_text(0, text, sizeof text);
  EXPECT_EQ(0, std::strncmp(text, "Cam ", 4)) << text;
  EXPECT_STRNE("Cam ^d", text);
}

TEST_F(RemoteCommands, SlotSixteenTextsAreOneLineAndCut) {
  std::strcpy(main().message, "kept");
  for (const char* bad : {"a\r\nSerial.BaudRate = 50", "tab\there", "bell\a", "del\x7f"}) {
    expect_status(call(60, Args().u8(16).str(bad)), CMD_OUT_OF_RANGE, true, bad);
    EXPECT_STREQ("kept", main().message) << bad;
  }
  // Slots 0-15 keep their texts in the command module, not in the settings: any text goes.
  expect_status(call(60, Args().u8(4).str("two^nlines\r")), CMD_OK, true, "slot 4");
  const std::string long_text(200, 'x');
  expect_status(call(60, Args().u8(16).str(long_text)), CMD_OK, true, "long");
  EXPECT_EQ(std::string(159, 'x'), std::string(main().message));
  EXPECT_EQ(0, main().message[159]);
}

TEST_F(RemoteCommands, RemoteSlotsDrawIntoBurnInSlots) {
  // Text without a font is stored and drawn nowhere.
  expect_status(call(60, Args().u8(5).str("Hi")), CMD_OK, true, "text");
  EXPECT_EQ(kOsdSlotEmpty, osd_slot_copy(0, 5).state);
  expect_status(call(61, Args().u8(5).u16(20).u16(30)), CMD_OK, true, "position");
  expect_status(call(62, Args().u8(5).u8(1)), CMD_OK, true, "font 1");
  OsdSlot s = osd_slot_copy(0, 5);
  EXPECT_EQ(kOsdSlotRaw, s.state);  // style 0, no codes: drawn once into the DMA image
  EXPECT_EQ(30, s.x);
  EXPECT_EQ(20, s.y);
  EXPECT_EQ(16, s.width);  // two characters of 8
  EXPECT_EQ(kOsdSlotRaw, osd_slot_copy(3, 5).state);  // and copied to channel 3
  expect_status(call(63, Args().u8(5).u8(1)), CMD_OK, true, "style 1");
  EXPECT_EQ(kOsdSlotText, osd_slot_copy(0, 5).state);
  // Out of range: 2 and the word, nothing changed.
  expect_status(call(61, Args().u8(5).u16(1080).u16(100)), CMD_OUT_OF_RANGE, true, "y 1080");
  expect_status(call(61, Args().u8(5).u16(0).u16(1920)), CMD_OUT_OF_RANGE, true, "x 1920");
  expect_status(call(62, Args().u8(3).u8(5)), CMD_OUT_OF_RANGE, true, "font 5");
  expect_status(call(63, Args().u8(5).u8(6)), CMD_OUT_OF_RANGE, true, "style 6");
  expect_status(call(60, Args().u8(17).str("x")), CMD_OUT_OF_RANGE, false, "slot 17");
  EXPECT_EQ((std::vector<uint8_t>{1, 1, 20, 0, 30, 0}), call(69, Args().u8(5)).body());
  // Font 0 empties the burn-in slot; a new text is stored but not drawn until a font comes.
  expect_status(call(62, Args().u8(5).u8(0)), CMD_OK, true, "font 0");
  EXPECT_EQ(kOsdSlotEmpty, osd_slot_copy(0, 5).state);
  expect_status(call(60, Args().u8(5).str("new")), CMD_OK, true, "new text");
  EXPECT_EQ(kOsdSlotEmpty, osd_slot_copy(0, 5).state);
  expect_status(call(62, Args().u8(5).u8(2)), CMD_OK, true, "font 2");
  s = osd_slot_copy(0, 5);
  EXPECT_EQ(kOsdSlotText, s.state);
  ASSERT_NE(nullptr, s.data);
  EXPECT_STREQ("new", reinterpret_cast<OsdTextSettings*>(s.data)->message);
  // Showing a slot whose text never came frees it.
  expect_status(call(62, Args().u8(9).u8(1)), CMD_OK, true, "no text");
  EXPECT_EQ(kOsdSlotEmpty, osd_slot_copy(0, 9).state);
}

TEST_F(RemoteCommands, UploadsGoIntoTheSlotAtItsPosition) {
  const std::vector<uint8_t> blob = rle_blob(false, 3, 2, {0x83, 0x93, 0x13, 0x23, 0x33, 0x43, 0x53, 0x63, 0x73, 0xA3});
  ASSERT_EQ(20u, blob.size());
  call(61, Args().u8(2).u16(44).u16(55));
  expect_status(call(70, Args().u8(2).u16(20)), CMD_OK, true, "begin");
  expect_status(call(71, Args().u8(2).u16(0).raw({blob.begin(), blob.begin() + 10})), CMD_OK, true, "first");
  // Up to the end exactly; one byte more is refused and copies nothing.
  expect_status(call(71, Args().u8(2).u16(11).raw({blob.begin() + 10, blob.end()})), CMD_OUT_OF_RANGE, true,
                "past the end");
  expect_status(call(71, Args().u8(2).u16(10).raw({blob.begin() + 10, blob.end()})), CMD_OK, true, "to the end");
  expect_status(call(72, Args().u8(2).u8(1)), CMD_OK, true, "apply");
  const OsdSlot s = osd_slot_copy(0, 2);
  EXPECT_EQ(kOsdSlotRle, s.state);
  EXPECT_EQ(55, s.x);
  EXPECT_EQ(44, s.y);
  EXPECT_EQ(3, s.width);
  EXPECT_EQ(std::vector<uint8_t>(blob.begin() + 10, blob.end()), std::vector<uint8_t>(s.data, s.data + s.length));
  // The buffer went with the apply: data is refused, and an apply now is an empty blob, which hides the slot.
  expect_status(call(71, Args().u8(2).u16(0).raw({1})), CMD_OUT_OF_RANGE, true, "after apply");
  expect_status(call(72, Args().u8(2).u8(0)), CMD_OK, true, "empty apply");
  EXPECT_EQ(kOsdSlotEmpty, osd_slot_copy(0, 2).state);
  // The processor's ranges.
  expect_status(call(70, Args().u8(16).u16(5)), CMD_OUT_OF_RANGE, false, "slot 16");
  expect_status(call(70, Args().u8(1).u16(0)), CMD_OUT_OF_RANGE, false, "size 0");
  expect_status(call(72, Args().u8(1).u8(2)), CMD_OUT_OF_RANGE, false, "flag 2");
}

TEST_F(RemoteCommands, AnUploadedBitmapIsDrawnOpaque) {
  // A 50 x 10 white bitmap in pieces of 240 bytes, as the client library sends them.
  const std::vector<uint8_t> bmp = bmp24(50, 10, [](int, int) { return FixturePixel{255, 255, 255, 255}; });
  ASSERT_GT(bmp.size(), 480u);
  call(61, Args().u8(6).u16(8).u16(16));
  ASSERT_EQ(0, call(70, Args().u8(6).u16(uint32_t(bmp.size()))).status);
  for (size_t at = 0; at < bmp.size(); at += 240) {
    const size_t n = std::min<size_t>(240, bmp.size() - at);
    ASSERT_EQ(0, call(71, Args().u8(6).u16(uint32_t(at)).raw({bmp.begin() + long(at), bmp.begin() + long(at + n)}))
                     .status);
  }
  ASSERT_EQ(0, call(72, Args().u8(6).u8(0)).status);
  wait_decodes();
  const OsdSlot s = osd_slot_copy(0, 6);
  EXPECT_EQ(kOsdSlotRlea, s.state);
  EXPECT_EQ(8u, s.alpha);  // opaque
  EXPECT_EQ(50, s.width);
  EXPECT_EQ(10, s.height);
  // Burned into a grey frame: white inside the box, the grey around it untouched.
  ArenaBuf frame(320 * 240 * 3 / 2);
  std::memset(frame.virt, 128, frame.size);
  osdRender(0, frame.virt, frame.phys);
  EXPECT_GE(frame.virt[(8 + 5) * 320 + 16 + 25], 235);
  EXPECT_EQ(128, frame.virt[(8 + 5) * 320 + 16 + 60]);
  EXPECT_EQ(128, frame.virt[(8 + 20) * 320 + 16 + 25]);
}

// Setters and getters of the picture, capture and audio settings, in order.
struct SettingStep {
  const char* what;
  uint8_t op;
  std::vector<uint8_t> args;
  uint8_t status;
  std::vector<uint8_t> answer;  // the getter's payload before S
};

TEST_F(RemoteCommands, SettingsGoIntoTheLiveBlock) {
  const SettingStep steps[] = {
      {"brightness", 80, {0, 200}, 0, {}},
      {"read brightness", 81, {0}, 0, {200}},
      {"contrast", 80, {2, 7}, 0, {}},
      {"saturation", 80, {4, 255}, 0, {}},
      {"hue -16", 80, {3, 0xF0}, 0, {}},
      {"read hue", 81, {3}, 0, {0xF0}},
      {"hue -128 becomes -127", 80, {3, 0x80}, 0, {}},
      {"read hue", 81, {3}, 0, {0x81}},
      {"control 1", 80, {1, 5}, 2, {}},
      {"control 5", 80, {5, 5}, 2, {}},
      {"read control 1", 81, {1}, 2, {}},
      {"read control 9", 81, {9}, 2, {}},
      {"input 1", 82, {1}, 0, {}},
      {"input 2", 82, {2}, 2, {}},
      {"read input", 83, {}, 0, {1}},
      {"PAL, interpolate, code 4", 100, {1, 1, 4}, 0, {}},
      {"read standard", 101, {}, 0, {1, 1, 4}},
      {"code 3", 100, {0, 0, 3}, 2, {}},
      {"standard 2", 100, {2, 0, 0}, 2, {}},
      {"interpolate 2", 100, {0, 2, 0}, 2, {}},
      {"read standard unchanged", 101, {}, 0, {1, 1, 4}},
      {"NTSC", 100, {0, 0, 1}, 0, {}},
      {"read NTSC", 101, {}, 0, {0, 0, 1}},
      {"audio input 2", 110, {2}, 0, {}},
      {"audio input 3", 110, {3}, 2, {}},
      {"left volume", 111, {1, 119}, 0, {}},
      {"right volume", 111, {2, 50}, 0, {}},
      {"volume 120", 111, {3, 120}, 2, {}},
      {"no channel", 111, {0, 5}, 2, {}},
      {"channels 4", 111, {4, 5}, 2, {}},
      {"mute left", 112, {1, 1}, 0, {}},
      {"mute right", 112, {2, 1}, 0, {}},
      {"unmute left", 112, {1, 0}, 0, {}},
      {"mute on 2", 112, {1, 2}, 2, {}},
      {"AGC both", 113, {3, 1}, 0, {}},
      {"AGC left off", 113, {1, 0}, 0, {}},
      {"AGC 4", 113, {4, 1}, 2, {}},
      {"read audio", 119, {}, 0, {2, 119, 50, 0, 1, 0, 1}},
  };
  const uint8_t daggers[] = {80, 82, 100, 110, 111, 112, 113};
  for (const SettingStep& s : steps) {
    Args a;
    a.raw(s.args);
    const Reply r = call(s.op, a);
    EXPECT_EQ(s.status, r.status) << s.what;
    const bool word = s.status == 0 || std::find(std::begin(daggers), std::end(daggers), s.op) != std::end(daggers);
    EXPECT_EQ(s.answer.size() + (word ? 4 : 0), r.payload.size()) << s.what;
    if (s.status == 0)
      EXPECT_EQ(s.answer, r.body()) << s.what;
  }
  EXPECT_EQ(200, block_.capture_brightness);
  EXPECT_EQ(7, block_.capture_contrast);
  EXPECT_EQ(255, block_.capture_saturation);
  EXPECT_EQ(-127, block_.capture_hue);
  EXPECT_EQ(1, block_.capture_input);
  EXPECT_EQ(5, block_.capture_standard);  // NTSC
  EXPECT_EQ(0, block_.capture_interpolate);
  EXPECT_EQ(2, block_.video[0].frame_rate);
  EXPECT_EQ(2, block_.audio_input);
  EXPECT_EQ(119, block_.audio_volume_left);
  EXPECT_EQ(50, block_.audio_volume_right);
  EXPECT_EQ(2, block_.audio_mute);
  EXPECT_EQ(0, block_.audio_agc_left);
  EXPECT_EQ(1, block_.audio_agc_right);
}

TEST_F(RemoteCommands, TheDistanceEncoderIsNotFitted) {
  log_init();
  EXPECT_EQ(0, call(120, Args().u8(0).u32(77)).status);
  Reply r = call(121, Args().u8(1));
  EXPECT_EQ(0, r.status);
  EXPECT_EQ((std::vector<uint8_t>{0, 0, 0, 0}), r.body());
  EXPECT_EQ(0, call(122, Args().u8(2).u32(0x3F8F8A09).u32(0xA0000000)).status);
  EXPECT_EQ(0, call(123, Args().u8(3).u8(1)).status);
  r = call(129, Args().u8(0));
  EXPECT_EQ(0, r.status);
  EXPECT_EQ(std::vector<uint8_t>(9, 0), r.body());
  expect_status(call(121, Args().u8(4)), CMD_OUT_OF_RANGE, false, "unit 4");
  const std::string log = log_drain_text();
  for (const char* name : {"set_encoder_counts", "get_encoder_counts", "set_encoder_scalar", "use_offboard_encoder",
                           "get_encoder_scalar", "get_encoder_offboard"})
    EXPECT_NE(std::string::npos, log.find(std::string(name) + ": not implemented\n")) << name;
}

uint32_t word(const std::vector<uint8_t>& b) { return uint32_t(b[0]) | b[1] << 8 | b[2] << 16 | uint32_t(b[3]) << 24; }

TEST_F(RemoteCommands, RegistersOnlyAsWholeWordsInTheWindow) {
  const uint32_t reg = 0x01C70110;
  expect_status(call(150, Args().u32(reg).u32(0xCAFE0001)), CMD_OK, true, "write");
  EXPECT_EQ(0xCAFE0001u, word(call(151, Args().u32(reg)).body()));
  for (uint32_t bad : {reg + 1, reg + 2, reg + 3, 0x02000000u, 0x01BFFFFCu, 0u}) {
    expect_status(call(150, Args().u32(bad).u32(0x11111111)), CMD_OK, true, "write outside");
    EXPECT_EQ(0xDEADBEEFu, word(call(151, Args().u32(bad)).body())) << std::hex << bad;
  }
  EXPECT_EQ(0xCAFE0001u, reg_read(reg));
  // The media clock runs.
  const uint32_t t0 = word(call(151, Args().u32(kMediaClockReg)).body());
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_NE(t0, word(call(151, Args().u32(kMediaClockReg)).body()));
}

TEST_F(RemoteCommands, TheLogIsReadInPiecesWithoutTheWordAndLeavesTheLogWhole) {
  log_init();
  Reply r = call(253);
  EXPECT_EQ(0, r.status);
  EXPECT_EQ(std::vector<uint8_t>{0}, r.payload);  // an empty string, no word
  std::string lines;
  for (int i = 0; i < 20; i++) {
    const std::string l = "line " + std::to_string(i) + " " + std::string(30, char('a' + i)) + "\n";
    log_it(l.data(), l.size());
    lines += l;
  }
  std::string read;
  for (int i = 0; i < 10; i++) {
    r = call(253);
    ASSERT_EQ(0, r.status);
    ASSERT_FALSE(r.payload.empty());
    ASSERT_EQ(0, r.payload.back());
    ASSERT_LE(r.payload.size(), 250u);
    read.append(r.payload.begin(), r.payload.end() - 1);
  }
  EXPECT_EQ(lines, read);
  // The log's own reader (a log file saved later) still has all of it.
  EXPECT_EQ(lines.size(), log_unread_bytes());
}

}  // namespace
