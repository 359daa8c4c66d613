#include "registry/ban_pattern.h"

#include <gtest/gtest.h>

#include "platform/udp.h"

namespace {

uint32_t Ip(const char* text) {
  uint32_t ip = 0;
  EXPECT_TRUE(platform::ParseAddress(text, &ip)) << text;
  return ip;
}

// The entry as the ban list keeps it: address, last star, star bits.
std::string Entry(const ServerAddress& pattern) {
  return platform::AddressText(pattern.ip) + ":" + std::to_string(pattern.port) + "/" +
         std::to_string(pattern.reserved);
}

// Every form a pattern is read in, side by side: the strict run-time form
// (refused: ""), the lenient configuration reading and what --check-config
// says of it, the entry both give, and what the entry covers.
struct Case {
  std::string text;
  std::string canonical;  // "": the strict form refuses it
  std::string asRead;     // what a BAN_ADDRESS line with it bans
  bool asWritten;         // the check finds nothing to say
  std::string entry;
  const char* inside;   // an address it covers
  const char* outside;  // one it does not
};

TEST(BanPattern, EachFormReadsPrintsEncodesAndMatchesAlike) {
  const Case cases[] = {
      {"10.0.0.*", "10.0.0.*", "10.0.0.*", true, "10.0.0.255:4/8", "10.0.0.9", "10.0.1.9"},
      {"*.1.2.3", "*.1.2.3", "*.1.2.3", true, "255.1.2.3:1/1", "99.1.2.3", "99.1.2.4"},
      {"10.*.*.*", "10.*.*.*", "10.*.*.*", true, "10.255.255.255:4/14", "10.1.2.3", "11.1.2.3"},
      {"*.*.3.4", "*.*.3.4", "*.*.3.4", true, "255.255.3.4:2/3", "1.2.3.4", "1.2.3.5"},
      {"*.*.*.*", "*.*.*.*", "*.*.*.*", true, "255.255.255.255:4/15", "1.2.3.4", nullptr},
      {"10.255.0.*", "10.255.0.*", "10.255.0.*", true, "10.255.0.255:4/8", "10.255.0.7", "10.254.0.7"},
      {"192.168.1.255", "192.168.1.255", "192.168.1.255", true, "192.168.1.255:0/0", "192.168.1.255", "192.168.1.254"},
      {"010.001.0.7", "10.1.0.7", "10.1.0.7", true, "10.1.0.7:0/0", "10.1.0.7", "10.1.0.8"},
      // The strict form takes no blank; the configuration's trailing ones
      // are the line's, not the pattern's.
      {"192.168.1.255\r", "", "192.168.1.255", true, "192.168.1.255:0/0", "192.168.1.255", nullptr},
      {"1.2.3.4 ", "", "1.2.3.4", true, "1.2.3.4:0/0", "1.2.3.4", nullptr},
      // What the configuration reads leniently and the check reports.
      {"300.1.2.3", "", "44.1.2.3", false, "44.1.2.3:0/0", "44.1.2.3", "300.1.2.3"},
      {"-1.300.2.3", "", "255.44.2.3", false, "255.44.2.3:0/0", "255.44.2.3", nullptr},
      {"10. *.1.2", "", "10.0.1.2", false, "10.0.1.2:0/0", "10.0.1.2", "10.9.1.2"},
      {"10.0.0.0/8", "", "10.0.0.0", false, "10.0.0.0:0/0", "10.0.0.0", "10.0.0.1"},
      {"example.com", "", "0.0.0.0", false, "0.0.0.0:0/0", "0.0.0.0", nullptr},
      {"1.2", "", "1.2.0.0", false, "1.2.0.0:0/0", "1.2.0.0", nullptr},
      {"7", "", "7.0.0.0", false, "7.0.0.0:0/0", "7.0.0.0", nullptr},
      {"1.2.3.4.5", "", "1.2.3.4", false, "1.2.3.4:0/0", "1.2.3.4", nullptr},
      {"1.2.3.", "", "1.2.3.0", false, "1.2.3.0:0/0", "1.2.3.0", nullptr},
      {"1.2.3.**", "", "1.2.3.*", false, "1.2.3.255:4/8", "1.2.3.4", nullptr},
      {"1.2.3.0004", "", "1.2.3.4", false, "1.2.3.4:0/0", "1.2.3.4", nullptr},
      {"+1.2.3.4", "", "1.2.3.4", false, "1.2.3.4:0/0", "1.2.3.4", nullptr},
      {"", "", "0.0.0.0", false, "0.0.0.0:0/0", "0.0.0.0", nullptr},
  };
  for (const Case& c : cases) {
    std::string canonical;
    EXPECT_EQ(CanonicalPattern(c.text, &canonical), !c.canonical.empty()) << c.text;
    if (!c.canonical.empty()) {
      EXPECT_EQ(canonical, c.canonical) << c.text;
      EXPECT_EQ(Entry(PatternAddress(canonical)), c.entry) << c.text;
    }
    bool asWritten = !c.asWritten;
    EXPECT_EQ(PatternAsRead(c.text, &asWritten), c.asRead) << c.text;
    EXPECT_EQ(asWritten, c.asWritten) << c.text;
    ServerAddress entry = PatternAddress(c.text);
    EXPECT_EQ(Entry(entry), c.entry) << c.text;
    EXPECT_EQ(PatternText(entry), c.asRead) << c.text;
    EXPECT_TRUE(PatternCovers(entry, Ip(c.inside))) << c.text;
    uint32_t outside = 0;
    if (c.outside != nullptr && platform::ParseAddress(c.outside, &outside)) {
      EXPECT_FALSE(PatternCovers(entry, outside)) << c.text << " vs " << c.outside;
    }
    // The pattern of its shape that covers an address it covers is itself.
    EXPECT_EQ(Entry(PatternOfShape(Ip(c.inside), PatternShape(entry))), c.entry) << c.text;
  }
}

TEST(BanPattern, TheLenientReadingStopsAtTheLineEnd) {
  const char line[] = "10.1\n2.3\0";
  EXPECT_EQ(PatternText(PatternAddress(line)), "10.1.0.0");
  EXPECT_EQ(PatternText(PatternAddress("10.1\r.2.3")), "10.1.0.0");
}

}  // namespace
