// The JSON string writer the master and kalvorn-query share, and the
// formatting every answer is built with.
#include "reports/json.h"

#include <gtest/gtest.h>

#include <string>

#include "reports/text_encoding.h"
#include "reports/text_format.h"

namespace {

TEST(Json, EscapesWhatCouldBreakTheStringOrThePageItSitsIn) {
  struct Case {
    std::string text;
    std::string json;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"Alpha Arena", R"("Alpha Arena")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"C:\\games", R"("C:\\games")"},
      {"tab\there\nnew", R"("tab\u0009here\u000anew")"},
      {std::string("nul\0x", 5), R"("nul\u0000x")"},
      {"\x01\x1f\x7f", R"("\u0001\u001f\u007f")"},
      // A name that is valid UTF-8 is read as UTF-8; any other as Latin-1,
      // a character a byte: a name need not be UTF-8.
      {"caf\xe9 \xff", R"("caf\u00e9 \u00ff")"},
      {"Caf\xc3\xa9", R"("Caf\u00e9")"},
      {"\xe2\x82\xac \xe6\x97\xa5", R"("\u20ac \u65e5")"},
      {"\xf0\x9f\x8e\xae", R"("\ud83c\udfae")"},
      {"Caf\xc3\xa9 \xe9", R"("Caf\u00c3\u00a9 \u00e9")"},    // one stray byte: all Latin-1
      {"\xc3", R"("\u00c3")"},                                // cut short
      {"\xc0\xaf", R"("\u00c0\u00af")"},                      // an overlong '/'
      {"\xed\xa0\x80", R"("\u00ed\u00a0\u0080")"},            // a surrogate
      {"\xf4\x90\x80\x80", R"("\u00f4\u0090\u0080\u0080")"},  // past U+10FFFF
      {"</script><b>&'", R"("\u003c/script\u003e\u003cb\u003e\u0026\u0027")"},
      {std::string(31, 'n'), "\"" + std::string(31, 'n') + "\""},
  };
  for (const Case& c : cases) EXPECT_EQ(JsonString(c.text), c.json) << c.text;
  // A name of 31 bytes that all need escaping: six characters each.
  EXPECT_EQ(JsonString(std::string(31, '<')).size(), 2u + 31u * 6u);
}

// A name in a text answer (kalvorn-ctl list): UTF-8 as it is, other bytes
// as their Latin-1 reading in UTF-8, nothing that drives a terminal or
// reorders the line, and padded by the columns it takes so that the
// columns after it line up.
TEST(TextEncoding, ShowsANameAsTextPaddedByColumns) {
  struct Case {
    std::string text;
    size_t width;
    std::string shown;
  };
  const Case cases[] = {
      {"Alpha", 7, "Alpha  "},
      {"Caf\xc3\xa9", 6, "Caf\xc3\xa9  "},
      {"caf\xe9", 6, "caf\xc3\xa9  "},
      // Padded by columns: a wide character takes two, a combining mark none.
      {"\xe6\x97\xa5\xe6\x9c\xac", 6, "\xe6\x97\xa5\xe6\x9c\xac  "},
      {"\xe6\x97\xa5\xe6\x9c\xac", 3, "\xe6\x97\xa5\xe6\x9c\xac"},
      {"\uFF21b", 4, "\uFF21b "},                                    // a fullwidth A
      {"Cafe\xcc\x81", 6, "Cafe\xcc\x81  "},                         // e and a combining acute
      {"\xf0\x9f\x8e\xae", 3, "\xf0\x9f\x8e\xae "},                  // an emoji
      {"\xe1\x84\x80\xe1\x85\xa1", 3, "\xe1\x84\x80\xe1\x85\xa1 "},  // a Hangul syllable in jamo
      // Bidirectional controls and other invisible format characters as '?',
      // a column each: they would reorder or hide what follows.
      {"a\u202Eb", 4, "a?b "},                     // U+202E right-to-left override
      {"\xe2\x81\xa6x\xe2\x81\xa9", 0, "?x?"},     // U+2066 and U+2069 isolates
      {"\xe2\x80\x8fz\xe2\x80\x8b", 0, "?z?"},     // right-to-left mark, zero-width space
      {"\xe2\x80\xa8\xef\xbb\xbf", 0, "??"},       // line separator, byte order mark
      {"\xf3\xa0\x80\x81", 0, "?"},                // a tag
      {"caf\xe9\xad", 6, "caf\xc3\xa9\xc2\xad "},  // Latin-1, its soft hyphen drawn as it was
      {"Plain ASCII [x]", 20, "Plain ASCII [x]     "},
      {"\xc2\x9b[2J", 0, "?[2J"},  // C1 control (CSI) in UTF-8
      {"\x9b[2J", 0, "?[2J"},      // and as a Latin-1 byte
      {"toolongname", 4, "toolongname"},
      // A name cut at its 31 bytes inside its last character is still UTF-8:
      // the cut bytes go, the rest is not read as Latin-1.
      {std::string(29, 'B') + "\xe6\x9c", 0, std::string(29, 'B')},
      {std::string(30, 'C') + "\xc3", 0, std::string(30, 'C')},
      {std::string(27, 'D') + "\xc3\xa9\xc3\xa9", 0, std::string(27, 'D') + "\xc3\xa9\xc3\xa9"},
      // Shorter, the same bytes are no cut: their Latin-1 reading.
      {"C\xc3", 0, "C\xc3\x83"},
  };
  for (const Case& c : cases) EXPECT_EQ(ShownText(c.text, c.width), c.shown) << c.text;
}

TEST(TextFormat, AppendsTheWholeTextHoweverLong) {
  std::string out = "head:";
  AppendFormat(out, "%d-%s", 7, "x");
  EXPECT_EQ(out, "head:7-x");
  std::string longText(5000, 'y');
  AppendFormat(out, "[%s]", longText.c_str());
  EXPECT_EQ(out, "head:7-x[" + longText + "]");
  AppendFormat(out, "%s", "");
  EXPECT_EQ(out.size(), 8u + 5002u);
}

}  // namespace
