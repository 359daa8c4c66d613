// The JSON string writer the master and kalvorn-query share, and the
// formatting every answer is built with.
#include "reports/json.h"

#include <gtest/gtest.h>

#include <string>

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
      // Bytes over 127 are read as Latin-1: a name need not be UTF-8.
      {"caf\xe9 \xff", R"("caf\u00e9 \u00ff")"},
      {"\xc3\xa9", R"("\u00c3\u00a9")"},
      {"</script><b>&'", R"("\u003c/script\u003e\u003cb\u003e\u0026\u0027")"},
      {std::string(31, 'n'), "\"" + std::string(31, 'n') + "\""},
  };
  for (const Case& c : cases) EXPECT_EQ(JsonString(c.text), c.json) << c.text;
  // A name of 31 bytes that all need escaping: six characters each.
  EXPECT_EQ(JsonString(std::string(31, '<')).size(), 2u + 31u * 6u);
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
