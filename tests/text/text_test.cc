// The printable forms of text from outside, and the two ways numbers are
// read: every layer's one home for them.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "text/fixed_field.h"
#include "text/numbers.h"
#include "text/printable.h"

namespace {

TEST(Printable, ControlsBecomeQuestionMarksAndLongTextIsCut) {
  const std::string forged = "ok\n04:04 x\x1b[2J\x7f";
  EXPECT_FALSE(IsPrintable(forged));
  EXPECT_TRUE(IsPrintable("Caf\xc3\xa9 caf\xe9 ~"));
  EXPECT_TRUE(IsPrintable(""));
  struct Case {
    std::string text;
    size_t longest;
    std::string printable;  // bytes past 127 kept
    std::string ascii;      // and as '?'
  } const cases[] = {
      {forged, 80, "ok?04:04 x?[2J?", "ok?04:04 x?[2J?"}, {"Caf\xc3\xa9", 80, "Caf\xc3\xa9", "Caf??"},
      {std::string(100, 'a'), 4, "aaaa", "aaaa..."},      {"abcd", 4, "abcd", "abcd"},
      {std::string("a\0b", 3), 9, "a?b", "a?b"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Printable(c.text, c.longest), c.printable) << c.text;
    EXPECT_EQ(PrintableAscii(c.text, c.longest), c.ascii) << c.text;
  }
}

// A name as a record keeps it: cut to the field, always ended, and nothing
// past the field's end written (the guard after it stays as it was).
TEST(FixedField, TextIsCutToTheFieldAndEnded) {
  struct Case {
    std::string text;
    std::string kept;
  } const cases[] = {
      {"", ""}, {"abc", "abc"}, {"1234567", "1234567"}, {"12345678", "1234567"}, {std::string(300, 'x'), "xxxxxxx"},
  };
  for (const Case& c : cases) {
    struct {
      char field[8];
      char guard[4];
    } record;
    std::memset(&record, '#', sizeof record);
    CopyIntoField(record.field, c.text.c_str());
    EXPECT_STREQ(record.field, c.kept.c_str()) << c.text;
    EXPECT_EQ(std::string(record.guard, sizeof record.guard), "####") << c.text;
  }
}

TEST(Numbers, LeadingDigitsOrAWholeNumber) {
  struct Case {
    const char* text;
    int32_t leading;
    bool whole;
    int64_t value;
    int64_t signedValue;  // after blanks and tabs, as atoi reads it
  } const cases[] = {
      {"27960", 27960, true, 27960, 27960},
      {"256abc", 256, false, 0, 256},
      {" 5", 0, false, 0, 5},
      {"-5", 0, false, 0, -5},
      {"\t+7.1", 0, false, 0, 7},
      {" - 5", 0, false, 0, 0},
      {"\n5", 0, false, 0, 0},
      {"", 0, false, 0, 0},
      {"99999999999", 2147483647, true, 99999999999, 2147483647},
      {"-99999999999", 0, false, 0, -2147483647},
      {"123456789012345678", 2147483647, true, 123456789012345678, 2147483647},
      {"1234567890123456789", 2147483647, false, 0, 2147483647},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(LeadingNumber(c.text), c.leading) << c.text;
    EXPECT_EQ(SignedLeadingNumber(c.text, " \t"), c.signedValue) << c.text;
    int64_t value = 0;
    EXPECT_EQ(WholeNumber(c.text, &value), c.whole) << c.text;
    EXPECT_EQ(value, c.value) << c.text;
  }
}

}  // namespace
