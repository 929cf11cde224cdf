// The built-in message texts and the live table's reset.
#include <gtest/gtest.h>

#include <cstring>

#include "core/message_ids.h"

namespace {

struct Expected {
  int id;
  const char* text;
};
const Expected kExpected[] = {
#include "builtin_texts.inc"
};

TEST(MessageTable, BuiltInTextsByteForByte) {
  message_table_reset();
  ASSERT_EQ(sizeof kExpected / sizeof kExpected[0], size_t(kMessageCount));
  for (const Expected& e : kExpected) {
    EXPECT_STREQ(message_text(e.id), e.text) << e.id;
    EXPECT_STREQ(kBuiltinMessages[e.id], e.text) << e.id;
  }
  EXPECT_STREQ(message_text(-1), "");
  EXPECT_STREQ(message_text(kMessageCount), "");
}

TEST(MessageTable, ResetPutsTheBuiltInTextsBack) {
  ASSERT_EQ(message_table_set(15, "Zur\xc3\xbc" "ck"), 0);
  EXPECT_STREQ(message_text(15), "Zur\xc3\xbc" "ck");
  EXPECT_EQ(message_table_set(431, "x"), -1);
  EXPECT_EQ(message_table_set(-1, "x"), -1);
  message_table_reset();
  EXPECT_STREQ(message_text(15), "Back");
  EXPECT_EQ(message_text(15), kBuiltinMessages[15]);
}

// A name that points at a neighbouring id shows the wrong text: every named
// id must carry the built-in text its entry says, and no id has two names.
TEST(MessageTable, NamedIdsShowTheirBuiltInTexts) {
  bool named[kMessageCount] = {};
  for (const NamedMessage& m : kNamedMessages) {
    ASSERT_GE(int(m.id), 0) << m.name;
    ASSERT_LT(int(m.id), kMessageCount) << m.name;
    EXPECT_STREQ(kBuiltinMessages[m.id], m.text) << m.name;
    EXPECT_FALSE(named[m.id]) << m.name << " names id " << int(m.id) << " a second time";
    named[m.id] = true;
  }
}

}  // namespace
