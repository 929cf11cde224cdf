// The board's USB device port: the gadget module's commands and state file,
// the host from the control channel, the frame counter the program watches;
// and the update drive's image as the program builds it.
#include <filesystem>
#include <string>
#include <vector>

#include "core/soc.h"
#include "platform/sim/board_settings.h"
#include "platform/fileio.h"
#include "platform/regs.h"
#include "platform/shell.h"
#include "platform/sim/control.h"
#include "platform/sim/usb_gadget.h"
#include "record/storage_loop.h"
#include "record/update_drive.h"
#include "tests/usb/usb_fixture.h"

namespace {

// Returns the gadget's state file as read, or "(none)" when it cannot be read, so a missing file
// stays distinct from a loaded gadget with no medium, whose file holds just "\n".
std::string lun_file() {
  std::string s;
  return pf_read_file(kSimGadgetLunFile, s) == 0 ? s : "(none)";
}

// The simulated USB frame counter, read through the register map; the program watches this value
// to tell whether a host is talking.
uint32_t frame() { return regs_read(kSimUsbFrameRegister); }

TEST(UsbGadget, ModprobeAndRmmodKeepTheStateFileAsTheKernelDoes) {
  TestBoard board;
  ASSERT_TRUE(board.ok());
  std::string out;
  // Each row is run in order against one board, so every row's expected status, output and state
  // file depend on what the rows before it left loaded.
  struct Case {
    const char* command;
    int status;
    const char* output;
    const char* lun;  // the state file afterwards
  };
  // The first five rows fail and leave nothing loaded: an unknown module, a parameter without
  // file=, an unknown parameter, a missing backing file, and rmmod with nothing loaded. After that
  // comes load, no-op, unload, and the same again with a medium.
  const Case cases[] = {
      {"/sbin/modprobe g_serial file=", 1, "modprobe: FATAL: Module g_serial not found.\n", "(none)"},
      {"/sbin/modprobe g_mass_storage stall=n", 1, "modprobe: ERROR: could not insert 'g_mass_storage': Invalid argument\n",
       "(none)"},
      {"/sbin/modprobe g_mass_storage file= color=red", 1,
       "modprobe: ERROR: could not insert 'g_mass_storage': Unknown symbol in module, or unknown parameter (see dmesg)\n",
       "(none)"},
      {"/sbin/modprobe g_mass_storage file=/mnt/none", 1,
       "modprobe: ERROR: could not insert 'g_mass_storage': No such file or directory\n", "(none)"},
      {"/sbin/rmmod -w g_mass_storage", 1, "rmmod: ERROR: Module g_mass_storage is not currently loaded\n", "(none)"},
      {"/sbin/modprobe g_mass_storage file= stall=n removable=y iProduct=\"Model 7206 Card Reader\"", 0, "", "\n"},
      // Loaded already: modprobe changes nothing.
      {"/sbin/modprobe g_mass_storage file=/dev/mmcblk0p1", 0, "", "\n"},
      {"/sbin/rmmod -w g_mass_storage", 0, "", "(none)"},
      {"/sbin/modprobe g_mass_storage file=/dev/mmcblk0p1 ro=n", 0, "", "/dev/mmcblk0p1\n"},
      {"/sbin/rmmod g_mass_storage", 0, "", "(none)"},
  };
  // Before any command runs, the lun0 path is absent on the host side too, which is why lun_file
  // starts at "(none)".
  EXPECT_FALSE(std::filesystem::exists(board.host("/sys/devices/platform/musb-davinci/musb-hdrc/gadget/lun0")));
  for (const Case& k : cases) {
    EXPECT_EQ(shell_run(k.command, &out), k.status) << k.command;
    EXPECT_EQ(out, k.output) << k.command;
    EXPECT_EQ(lun_file(), k.lun) << k.command;
  }
  // Only the two modprobe rows that actually loaded count; the failed attempts and the modprobe on
  // an already loaded gadget do not.
  EXPECT_EQ(sim_usb_gadget_loads(), 2);
  // The quotes are shell quoting: the stored iProduct keeps its spaces and loses the quotes.
  ASSERT_EQ(shell_run("/sbin/modprobe g_mass_storage file= iProduct=\"Model 7206 Card Reader\"", &out), 0);
  EXPECT_EQ(sim_usb_gadget_param("iProduct"), "Model 7206 Card Reader");
}

TEST(UsbGadget, FramesAdvanceOnlyWhileAHostTalksToALoadedGadget) {
  TestBoard board;
  ASSERT_TRUE(board.ok());
  // Maps the registers before the first frame() read goes through regs_read.
  map_soc_registers();
  // True as soon as one of up to five further reads differs from the first, so a stopped counter
  // gives false after five equal reads.
  auto advancing = [] {
    const uint32_t a = frame();
    bool moved = false;
    for (int i = 0; i < 5 && !moved; ++i)
      moved = frame() != a;
    return moved;
  };
  EXPECT_FALSE(advancing());
  EXPECT_EQ(usb_host_active(), 0);
  EXPECT_EQ(sim_control_run("usb-host attach"), "ok");
  // A host alone does not move the counter: a gadget must be loaded as well.
  EXPECT_FALSE(advancing()) << "no gadget loaded";
  ASSERT_EQ(shell_run("/sbin/modprobe g_mass_storage file=", nullptr), 0);
  EXPECT_TRUE(advancing());
  EXPECT_EQ(usb_host_active(), 1);
  // Checks that the frame number stays within the 11 bits a USB frame number has.
  EXPECT_LE(frame(), 0x7FFu);
  EXPECT_EQ(sim_control_run("usb-host detach"), "ok");
  EXPECT_FALSE(advancing());
  EXPECT_EQ(usb_host_active(), 0);
  // Detaching writes "0" to the usb_host board setting; attaching below writes "1".
  EXPECT_EQ(board_setting("usb_host", ""), "0");
  // The setting brings the host back at the next boot.
  EXPECT_EQ(sim_control_run("usb-host attach"), "ok");
  EXPECT_EQ(board_setting("usb_host", ""), "1");
  // Installing the simulation again stands for a fresh boot: the host comes back from the setting,
  // but the gadget module does not.
  sim_usb_install();
  EXPECT_TRUE(sim_usb_host_attached());
  EXPECT_FALSE(sim_usb_gadget_loaded()) << "a fresh boot has no gadget loaded";
}

TEST(UsbGadget, TheHostEjectsTheMediumThroughTheControlChannel) {
  TestBoard board;
  ASSERT_TRUE(board.ok());
  // With no host, eject reports that before it looks for a gadget.
  EXPECT_EQ(sim_control_run("usb-host eject"), "error: usb-host: no host attached");
  EXPECT_EQ(sim_control_run("usb-host attach"), "ok");
  EXPECT_EQ(sim_control_run("usb-host eject"), "error: usb-host: no medium to eject (gadget not loaded)");
  ASSERT_EQ(shell_run("/sbin/modprobe g_mass_storage file=/dev/mmcblk0p1", nullptr), 0);
  EXPECT_EQ(lun_file(), "/dev/mmcblk0p1\n");
  EXPECT_EQ(sim_control_run("usb-host eject"), "ok");
  // After an eject the state file reads "\n", the same as a gadget loaded with an empty file=.
  EXPECT_EQ(lun_file(), "\n");
  // Any malformed usb-host command answers with the usage text; rfind at position 0 tests that the
  // reply starts with it.
  for (const char* bad : {"usb-host", "usb-host plug", "usb-host attach now"})
    EXPECT_EQ(sim_control_run(bad).rfind("error: usb-host: attach | eject | detach", 0), 0u) << bad;
}

// The update drive's image, built here from the table of its bytes.
std::vector<uint8_t> reference_image() {
  // 8388608 bytes (8 MiB), all zero except what is put below; the test asserts this equals
  // kUpdateImageSize.
  std::vector<uint8_t> img(8388608, 0);
  // put writes its bytes one after another from off; text copies a C string without its
  // terminating zero.
  auto put = [&](size_t off, std::initializer_list<int> bytes) {
    for (int b : bytes)
      img[off++] = uint8_t(b);
  };
  auto text = [&](size_t off, const char* s) {
    for (; *s; ++s)
      img[off++] = uint8_t(*s);
  };
  // Partition table: signature 0, one FAT12 partition from LBA 8 over 16376 sectors.
  put(446, {0x00, 0x01, 0x01, 0x00, 0x01, 0x0F, 0x08, 0x7F, 0x08, 0x00, 0x00, 0x00, 0xF8, 0x3F, 0x00, 0x00});
  put(510, {0x55, 0xAA});
  // Boot sector.
  const size_t b = 4096;
  put(b, {0xEB, 0x3C, 0x90});
  text(b + 3, "MSDOS5.0");
  put(b + 11, {0x00, 0x02, 4, 8, 0, 2, 0x00, 0x02, 0xF8, 0x3F, 0xF8, 12, 0, 63, 0, 255, 0, 8, 0, 0, 0, 0, 0, 0, 0});
  put(b + 36, {0, 0, 0x29, 0x01, 0xE2, 0xDD, 0x86});
  // Eleven characters with a trailing blank, matching the volume label entry written at 20480.
  text(b + 43, "Update7206 ");  // the label as in the root directory
  text(b + 54, "FAT12   ");
  put(b + 510, {0x55, 0xAA});
  // FATs and the volume label entry.
  put(8192, {0xF8, 0xFF, 0xFF});
  put(14336, {0xF8, 0xFF, 0xFF});
  // The root directory follows the second FAT at 14336 + 6144 = 20480. Its first entry is the
  // label, with attribute 0x08 (volume ID) and its time and date at offset 22.
  text(20480, "Update7206 ");
  put(20480 + 11, {0x08});
  put(20480 + 22, {0xCB, 0x50, 0x86, 0x43});
  return img;
}

TEST_F(UpdateDriveTest, TheImageHasTheTablesBytesAndPassesFsck) {
  // Filled with 0xAA rather than zero, so any byte the builder leaves untouched differs from the
  // reference's zeros.
  std::vector<uint8_t> built(kUpdateImageSize, 0xAA);
  update_image_build(built);
  const std::vector<uint8_t> ref = reference_image();
  ASSERT_EQ(built.size(), ref.size());
  for (size_t i = 0; i < ref.size(); ++i)
    ASSERT_EQ(built[i], ref[i]) << "byte " << i;
  // The same image written through the program's file path must match byte for byte before fsck
  // and mtools check it.
  ASSERT_EQ(update_image_create("/mnt/image"), 0);
  EXPECT_TRUE(image_bytes() == ref);
  const ToolResult check = fsck();
  EXPECT_EQ(check.status, 0) << check.out << check.err;
  const ToolResult info = mtool("minfo", {"::"});
  for (const char* line : {"cluster size: 4 sectors", "fats: 2", "max available root directory slots: 512",
                           "sectors per fat: 12", "disk type=\"FAT12   \""})
    EXPECT_NE(info.out.find(line), std::string::npos) << line << " in\n" << info.out;
  EXPECT_NE(mtool("mlabel", {"-s", "::"}).out.find("Update7206"), std::string::npos);
}

}  // namespace
