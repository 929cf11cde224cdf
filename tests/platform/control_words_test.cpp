// The numbers of the board's control words: a negative, overlong or
// malformed number is refused with an error that names it, and the line
// changes nothing.
#include <gtest/gtest.h>
#include <linux/videodev2.h>

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <vector>

#include "platform/dev.h"
#include "platform/fileio.h"
#include "platform/shell.h"
#include "platform/sim/control.h"
#include "platform/sim/gpio_device.h"
#include "tests/support/host_file.h"
#include "tests/support/test_board.h"

namespace {

struct Refused {
  const char* line;
  const char* reason;  // in the error reply
};

const Refused kRefused[] = {
        {"key hold -1", "usage: key"}, {"key hold 9", "usage: key"},
        {"key hold +1", "usage: key"}, {"key hold 0x1", "usage: key"},
        {"key hold 1.0", "usage: key"}, {"key hold 0000000001", "usage: key"},
        {"key hold", "usage: key"}, {"gpio hold -1", "usage: gpio"},
        {"gpio hold 128", "usage: gpio"}, {"gpio hold abc", "usage: gpio"},
        {"gpio get 99999999999999999999", "usage: gpio"}, {"button front 2", "usage: button"},
        {"button safe_boot -1", "usage: button"},
        {"fault early -1", "bad count \"-1\""}, {"fault early abc", "bad count \"abc\""},
        {"fault early 100001", "bad count \"100001\""}, {"fault early", "usage: fault"},
        {"fault early 1 2", "usage: fault"}, {"fault early always", "bad count \"always\""},
        {"fault loseslice -5", "bad count \"-5\""}, {"fault loseslice 1.5", "bad count \"1.5\""},
        {"fault badbuf 0", "bad number \"0\" (1-3)"}, {"fault badbuf 4", "bad number \"4\" (1-3)"},
        {"fault badbuf -1", "bad number \"-1\""}, {"fault badbuf", "usage: fault"},
        {"fault fail QBUF -1", "bad count \"-1\" (0-100000, or always)"},
        {"fault fail DQBUF abc", "bad count \"abc\""},
        {"fault fail QBUF 99999999999", "bad count \"99999999999\""},
        {"fault fail STREAMON 1e3", "bad count \"1e3\""}, {"fault fail QBUF 1 2", "usage: fault"},
        {"fault fail", "usage: fault"}, {"fault srcchange now", "usage: fault"},
        {"signal on 2", "usage: signal"}, {"card insert -1G", "card: bad size \"-1G\""},
        {"card insert 0", "card: bad size \"0\""}, {"card insert +5G", "card: bad size \"+5G\""},
        {"card insert 99999999999999999999", "card: bad size"},
        {"card fail-writes EIO -1", "card: bad count \"-1\""},
        {"card fail-writes EIO abc", "card: bad count \"abc\""},
        {"card fail-mount EIO always", "card: bad count \"always\" (0-100000)"},
        {"card fail-mount EIO 100001", "card: bad count \"100001\""},
        {"card fail-mount EBOGUS 1", "card: unknown error name \"EBOGUS\""},
        {"sound stall -1", "bad number \"-1\""}, {"sound stall 0", "bad number \"0\""},
        {"sound stall 60001", "bad number \"60001\""}, {"sound stall", "usage: sound"},
        {"sound lag 0", "bad number \"0\""}, {"sound lag 60001", "bad number \"60001\""}, {"sound lag", "usage: sound"},
        {"sound bogus", "usage: sound"}};

TEST(ControlWords, BadNumbersAreRefusedWithTheirReason) {
  TestBoard tb;
  ASSERT_TRUE(tb.ok());
  for (const Refused& r : kRefused) {
    const std::string reply = sim_control_run(r.line);
    EXPECT_EQ(0u, reply.rfind("error: ", 0)) << r.line << ": " << reply;
    EXPECT_NE(std::string::npos, reply.find(r.reason)) << r.line << ": " << reply;
  }
  // Nothing was taken: no input line was touched, the capture node's
  // requests fail only for their own reasons (not with an injected EIO), and
  // the card still writes.
  for (int line : {26, 27, 61, 62, 63, 64, 28, 29, 30, 0, 1, 127})
    EXPECT_EQ(1, sim_gpio_level(line)) << "GPIO " << line;
  const int node = dev_open("/dev/video0", O_RDWR);
  ASSERT_GE(node, 0);
  v4l2_buffer buf = {};
  buf.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  buf.memory = V4L2_MEMORY_USERPTR;
  int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  for (unsigned long request : {VIDIOC_QBUF, VIDIOC_DQBUF, VIDIOC_STREAMON}) {
    EXPECT_EQ(-1, dev_ioctl(node, request, request == VIDIOC_STREAMON ? static_cast<void*>(&type) : &buf));
    EXPECT_EQ(EINVAL, errno) << std::hex << request;  // no buffers: nothing queued or streaming
  }
  dev_close(node);
  std::string out;
  ASSERT_EQ(0, shell_run("mount -o ro,usefree /dev/mmcblk0p1 /media/mmc 2>&1", &out)) << out;
  ASSERT_EQ(0, shell_run("mount -o remount,rw,usefree /dev/mmcblk0p1 /media/mmc 2>&1", &out)) << out;
  const int fd = pf_open("/media/mmc/x", O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  const char bytes[16] = {};
  for (int i = 0; i < 3; i++)
    EXPECT_EQ(16, pf_write(fd, bytes, sizeof bytes));
  pf_close(fd);
}

TEST(ControlWords, WellFormedCountsAreTaken) {
  TestBoard tb;
  ASSERT_TRUE(tb.ok());
  for (const char* line : {"key hold 0", "key release 0", "gpio get 127", "fault early 0", "fault early 100000",
                           "fault loseslice 3", "fault badbuf 3", "fault fail QBUF", "fault fail QBUF 0",
                           "fault fail S_FMT always", "fault clear", "card fail-writes EIO always",
                           "card fail-writes EIO 0", "card fail-mount EIO 2", "card insert 2G"})
    EXPECT_EQ(0u, sim_control_run(line).rfind("ok", 0)) << line;
}

}  // namespace

namespace {

int answer_zz(const std::vector<std::string>&, std::string& reply) {
  reply = "zz";
  return 0;
}

}  // namespace

// "help" lists the words from the table the channel dispatches on, and a
// format it does not know is refused with the names it does.
TEST(ControlWords, HelpListsTheWordsAndAnUnknownFormatTheKnownOnes) {
  TestBoard tb;
  ASSERT_TRUE(tb.ok());
  sim_control_register("zz-test", answer_zz);
  const std::string help = sim_control_run("help");
  sim_control_register("zz-test", nullptr);
  EXPECT_EQ(0u, help.rfind("ok words: ", 0)) << help;
  for (const char* word : {" help", " key", " gpio", " card", " usb-drive", " display", " screenshot", " format",
                           " signal", " kbd", " sound", " tty", " zz-test"})
    EXPECT_NE(std::string::npos, help.find(word)) << word << " in " << help;
  EXPECT_EQ(std::string::npos, sim_control_run("help").find("zz-test")) << "a word taken away is gone";

  const std::string refused = sim_control_run("format 1080p31");
  EXPECT_EQ(0u, refused.rfind("error: unknown input format: 1080p31 (known: ", 0)) << refused;
  for (const char* name : {" 1080p30 ", " 720p60 ", " 480p ", " ntsc ", " pal)"})
    EXPECT_NE(std::string::npos, refused.find(name)) << name << " in " << refused;
  EXPECT_EQ(std::string::npos, refused.find("960h")) << "the adv7842 has no 960H input";
}

// "help WORD" gives that word's arguments: for every board word the same
// synopsis its own refusal of a bare call gives (or, for a word that takes
// none, that it takes none); a registered word's as registered; an unknown
// word and a second word are refused. A picture source the board does not
// know is refused with the ones it does.
TEST(ControlWords, HelpWordGivesItsArgumentsAndAnUnknownSourceTheKnownOnes) {
  TestBoard tb;
  ASSERT_TRUE(tb.ok());
  for (const std::string& w : sim_control_board_words()) {
    if (w == "help")
      continue;
    const std::string help = sim_control_run("help " + w);
    ASSERT_EQ(0u, help.rfind("ok " + w + " ", 0)) << help;
    const std::string args = help.substr(4 + w.size());
    std::string bare = sim_control_run(w);
    if (bare.rfind("ok", 0) == 0) {
      EXPECT_EQ(0u, args.rfind("(no arguments)", 0)) << w << ": " << help;
      continue;
    }
    // "error: usage: W ARGS" or "error: W: ARGS", with "| W " between the forms.
    for (const std::string& head : {"error: usage: " + w + " ", "error: " + w + ": "})
      if (bare.rfind(head, 0) == 0)
        bare = bare.substr(head.size());
    for (size_t at; (at = bare.find("| " + w + " ")) != std::string::npos;)
      bare.erase(at + 2, w.size() + 1);
    EXPECT_EQ(bare, args) << w;
  }
  EXPECT_EQ("ok key press|hold|release N (Keys.Map index 0-8)", sim_control_run("help key"));
  EXPECT_EQ("ok leds (no arguments) replies red=L sleep=L error=L (1 lit)", sim_control_run("help leds"));
  sim_control_register("zz-test", answer_zz, "ONE|TWO");
  EXPECT_EQ("ok zz-test ONE|TWO", sim_control_run("help zz-test"));
  sim_control_register("zz-test", nullptr);
  EXPECT_EQ(0u, sim_control_run("help zz-test").rfind("error: unknown control \"zz-test\"", 0));
  EXPECT_EQ("error: usage: help [WORD]", sim_control_run("help key gpio"));

  const std::string sources = sim_control_run("help source");
  const std::string refused = sim_control_run("source sunset");
  EXPECT_EQ(0u, refused.rfind("error: unknown picture source: sunset (known: ", 0)) << refused;
  for (const char* name : {"pattern", "flash", "fields", "bars", "black", "noise", "y4m:FILE"}) {
    EXPECT_NE(std::string::npos, sources.find(name)) << name << " in " << sources;
    EXPECT_NE(std::string::npos, refused.find(name)) << name << " in " << refused;
  }
  EXPECT_EQ("ok", sim_control_run("source bars"));
}

// README.md's paragraph on the simulated board names each of the board's
// words, and "help" lists each of them.
TEST(ControlWords, TheReadmeAndHelpNameEveryBoardWord) {
  TestBoard tb;
  ASSERT_TRUE(tb.ok());
  const std::string readme = host_file_text(std::string(DVR_SOURCE_DIR_DEFAULT) + "/README.md");
  const size_t from = readme.find("## The simulated board");
  ASSERT_NE(std::string::npos, from) << "README.md has a section on the simulated board";
  const std::string section = readme.substr(from, readme.find("\n## ", from + 1) - from);
  const std::string help = sim_control_run("help") + " ";
  const std::vector<std::string> words = sim_control_board_words();
  ASSERT_FALSE(words.empty());
  for (const std::string& w : words) {
    EXPECT_TRUE(section.find("`" + w + " ") != std::string::npos || section.find("`" + w + "`") != std::string::npos)
        << "README.md's simulated board does not name `" << w << "`";
    EXPECT_NE(std::string::npos, help.find(" " + w + " ")) << w << " in " << help;
  }
}
