// The fail points: every step of the table is armed by its name and no other,
// a name that is no step is logged once, and the README lists exactly the
// table's names.
#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "core/fail_points.h"
#include "tests/support/host_file.h"
#include "tests/support/log_text.h"

namespace {

// Every step's name with its point and member, as DVR_FAIL_POINTS names it.
struct Step {
  std::string name;
  FailPoint point;
  const char* member;
};

std::vector<Step> every_step() {
  std::vector<Step> steps;
  for (const FailPointRow& row : kFailPoints) {
    if (row.members.empty())
      steps.push_back({row.name, row.point, nullptr});
    for (const char* member : row.members)
      steps.push_back({std::string(row.name) + ":" + member, row.point, member});
  }
  return steps;
}

// The names of the steps that fail now.
std::set<std::string> armed_steps() {
  std::set<std::string> armed;
  for (const Step& s : every_step())
    if (fail_point(s.point, s.member))
      armed.insert(s.name);
  return armed;
}

class FailPoints : public testing::Test {
protected:
  void TearDown() override { fail_points_arm_text(""); }
};

// Each name arms its own step and no other; arming again replaces what was armed.
TEST_F(FailPoints, EveryStepIsArmedByItsName) {
  for (const Step& s : every_step()) {
    SCOPED_TRACE(s.name);
    ASSERT_EQ(0, fail_points_arm_text(s.name.c_str()));
    EXPECT_EQ(std::set<std::string>{s.name}, armed_steps());
  }
  ASSERT_EQ(0, fail_points_arm_text(""));
  EXPECT_TRUE(armed_steps().empty());
}

// Lists of names: what they arm and how many names are no step.
TEST_F(FailPoints, ListsArmTheirStepsAndCountTheRest) {
  struct Case {
    const char* text;
    std::set<std::string> armed;
    int unknown;
  };
  const Case kCases[] = {
      {"thread:videoA,fifo:gpio,pause", {"thread:videoA", "fifo:gpio", "pause"}, 0},
      {"rendezvous,,display:alloc,", {"rendezvous", "display:alloc"}, 0},
      {"thread", {}, 1},                          // a family needs its member
      {"thread:", {}, 1},
      {"thread:nothing,fifo:record", {}, 2},      // members of no family / of another one
      {"fifo:capture:1", {}, 1},
      {"Pause,pause ,priority", {"priority"}, 2},  // names as they are spelled
      {"display", {}, 1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.unknown, fail_points_arm_text(c.text));
    EXPECT_EQ(c.armed, armed_steps());
  }
  // A step asked for by a member its family does not have never fails.
  ASSERT_EQ(0, fail_points_arm_text("thread:videoA"));
  EXPECT_FALSE(fail_point(FailPoint::thread, "videoA2"));
  EXPECT_FALSE(fail_point(FailPoint::thread, nullptr));
}

// A name that is no step is logged once however often it is listed, with
// every step there is; names that are steps are not logged.
TEST_F(FailPoints, AnUnknownNameIsLoggedOnceWithTheSteps) {
  LogCapture log;
  EXPECT_EQ(3, fail_points_arm_text("no_such_step,pause,no_such_step,thread:nobody"));
  EXPECT_EQ(1u, log.count("DVR_FAIL_POINTS: no step is named \"no_such_step\""));
  EXPECT_EQ(1u, log.count("DVR_FAIL_POINTS: no step is named \"thread:nobody\""));
  EXPECT_FALSE(log.has("named \"pause\""));
  for (const FailPointRow& row : kFailPoints)
    EXPECT_EQ(2u, log.count(std::string("  ") + row.name + (row.members.empty() ? " (" : ":MEMBER (") + row.what))
        << row.name;
  EXPECT_EQ(2u, log.count("MEMBER one of worker, capture_hd, videoA,"));
}

// Sets DVR_FAIL_POINTS, asks steps several times and exits 0 when they fail
// as listed and the unknown name was logged once.
[[noreturn]] void ask_steps_under_the_environment() {
  setenv("DVR_FAIL_POINTS", "fifo:audio,not_a_step", 1);
  LogCapture log;
  bool ok = fail_point(FailPoint::fifo, "audio") && fail_point(FailPoint::fifo, "audio") &&
            !fail_point(FailPoint::fifo, "gpio") && !fail_point(FailPoint::pause);
  ok = ok && log.count("no step is named \"not_a_step\"") == 1;
  std::exit(ok ? 0 : 1);
}

// The environment is read once, at the first step that asks: its unknown
// name is logged once however many steps ask. In a process of its own, so
// that no earlier test has asked first.
TEST(FailPointsEnvironment, IsReadOnceAtTheFirstStep) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(ask_steps_under_the_environment(), testing::ExitedWithCode(0), "");
}

// The README's list of names is the table's, in its order.
TEST(FailPointsReadme, ListsEveryName) {
  const std::string readme = host_file_text(std::string(DVR_SOURCE_DIR_DEFAULT) + "/README.md");
  const size_t from = readme.find("NAME is one of");
  ASSERT_NE(std::string::npos, from) << "README.md names the fail points after \"NAME is one of\"";
  const std::string list = readme.substr(from, readme.find('.', from) - from);
  std::vector<std::string> listed;
  const std::regex word("`([A-Za-z_:]+)`");
  for (std::sregex_iterator it(list.begin(), list.end(), word), end; it != end; ++it)
    listed.push_back((*it)[1]);
  std::vector<std::string> names;
  std::string joined;
  for (const Step& s : every_step()) {
    names.push_back(s.name);
    joined += (joined.empty() ? "" : ", ") + s.name;
  }
  EXPECT_EQ(names, listed);
  EXPECT_EQ(joined, fail_point_names());
}

}  // namespace
