// The calls the lower floors make upwards: one registered before it is made
// stops a debug build, naming the call; a release build goes on with the
// call's idle answer. The test program's main registers every call first
// (as the recorder's does), so each case unsets its own in a child process.
#include <gtest/gtest.h>

#include <cstdint>

#include "capture/capture_display.h"
#include "core/hooks.h"
#include "core/remote_files_shared.h"

namespace {

struct UnsetCall {
  const char* name;  // what the failure names
  void (*call)();
};

const UnsetCall kUnsetCalls[] = {
    {"input", [] { (void)CoreHooks{}.input(); }},
    {"display_mode", [] { (void)CoreHooks{}.display_mode(); }},
    {"recording_status",
     [] {
       char text[8];
       (void)CoreHooks{}.recording_status(text, sizeof text);
     }},
    {"post_key", [] { CoreHooks{}.post_key(1); }},
    {"capture_display.wakeup",
     [] {
       capture_set_display_hooks(CaptureDisplayHooks{nullptr, nullptr});
       capture_display_wakeup();
     }},
    {"remote_file.close",
     [] {
       remote_file_set_close_hook(nullptr);
       remote_file_close_on(0);
     }},
};

class UnsetHook : public ::testing::TestWithParam<UnsetCall> {};

TEST_P(UnsetHook, FailsLoudlyInADebugBuild) {
  const UnsetCall& c = GetParam();
#ifndef NDEBUG
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(c.call(), std::string("hook_unset: \"") + c.name + "\" called before it was registered");
#else
  EXPECT_EXIT((c.call(), std::exit(0)), ::testing::ExitedWithCode(0), "");
#endif
}

INSTANTIATE_TEST_SUITE_P(Calls, UnsetHook, ::testing::ValuesIn(kUnsetCalls),
                         [](const ::testing::TestParamInfo<UnsetCall>& info) {
                           std::string n = info.param.name;
                           for (char& ch : n)
                             if (ch == '.')
                               ch = '_';
                           return n;
                         });

// In a release build an unset read answers an idle board.
TEST(UnsetHookRelease, ReadsReportAnIdleBoard) {
#ifdef NDEBUG
  const CoreHooks idle;
  EXPECT_EQ(0, idle.input().width);
  EXPECT_EQ(-1, idle.input().interlaced);
  EXPECT_EQ(0, idle.display_mode());
  char text[4] = "x";
  EXPECT_EQ(0, idle.recording_status(text, sizeof text));
  EXPECT_STREQ("", text);
#else
  GTEST_SKIP() << "a debug build stops at an unset call (above)";
#endif
}

}  // namespace
