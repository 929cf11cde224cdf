// The codec fault switches: every call of the table can be armed by its key,
// and the README lists exactly the table's keys.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "platform/codec/codec_fault.h"
#include "tests/support/host_file.h"

namespace {

class CodecFault : public testing::Test {
protected:
  void SetUp() override { codec_fault_clear(); }
  void TearDown() override { codec_fault_clear(); }
};

// Each key arms its own call and no other: let one call through, fail the next two.
TEST_F(CodecFault, EveryCallIsArmedByItsKey) {
  for (const CodecCallRow& row : kCodecCalls) {
    SCOPED_TRACE(row.key);
    ASSERT_EQ(0, codec_fault_arm_text((std::string(row.key) + ":1:2").c_str()));
    for (const CodecCallRow& other : kCodecCalls)
      if (other.call != row.call)
        EXPECT_FALSE(codec_fault_hit(other.call)) << other.key;
    EXPECT_FALSE(codec_fault_hit(row.call));
    EXPECT_TRUE(codec_fault_hit(row.call));
    EXPECT_TRUE(codec_fault_hit(row.call));
    EXPECT_FALSE(codec_fault_hit(row.call));
    EXPECT_STREQ(row.name, codec_call_name(row.call));
  }
  EXPECT_EQ(-1, codec_fault_arm_text("viddec_nothing"));
}

// The README's list of keys is the table's, in its order.
TEST_F(CodecFault, TheReadmeListsEveryKey) {
  const std::string readme = host_file_text(std::string(DVR_SOURCE_DIR_DEFAULT) + "/README.md");
  const size_t from = readme.find("KEY is one");
  ASSERT_NE(std::string::npos, from) << "README.md names the keys after \"KEY is one of\"";
  const std::string list = readme.substr(from, readme.find('.', from) - from);
  std::vector<std::string> listed;
  const std::regex word("`([a-z_]+)`");
  for (std::sregex_iterator it(list.begin(), list.end(), word), end; it != end; ++it)
    listed.push_back((*it)[1]);
  std::vector<std::string> keys;
  for (const CodecCallRow& row : kCodecCalls)
    keys.push_back(row.key);
  EXPECT_EQ(keys, listed);
  std::string joined;
  for (const std::string& k : keys)
    joined += (joined.empty() ? "" : ", ") + k;
  EXPECT_EQ(joined, codec_fault_keys());
}

}  // namespace
