#include "config/config_check.h"

#include <gtest/gtest.h>

#include "program/wiring.h"

namespace {

// The check asks the layers above how a pattern reads, as a master does.
class ConfigCheck : public ::testing::Test {
 protected:
  void SetUp() override { ConnectLayers(); }
};

// One line as it would stand in the file, without its newline, and the whole message expected for
// it, including the leading line number.
struct Case {
  std::string line;
  std::string said;  // "" when the line is sound
};

TEST_F(ConfigCheck, EachMistakeSaysWhatTheMasterWillDo) {
  const Case cases[] = {
      {"LOG_FILE: on", "1: LOG_FILE: 'on' is not a whole number: the master reads 0, which turns it off"},
      {"REPLY_RATE: -5",
       "1: REPLY_RATE: '-5' is not a whole number: the master reads 0, which turns the reply limit off"},
      {"BAN_ADDRESS: 300.1.2.3",
       "1: BAN_ADDRESS: '300.1.2.3' is not an address pattern (four parts, each 0-255 or *): the master bans 44.1.2.3"},
      {"BAN_ADDRESS: 10.0.0.0/8",
       "1: BAN_ADDRESS: '10.0.0.0/8' is not an address pattern (four parts, each 0-255 or *): the master bans "
       "10.0.0.0"},
      {"BAN_ADDRESS: example.com",
       "1: BAN_ADDRESS: 'example.com' is not an address pattern (four parts, each 0-255 or *): the master bans "
       "0.0.0.0"},
      {"BAN_ADDRESS: 1.2",
       "1: BAN_ADDRESS: '1.2' is not an address pattern (four parts, each 0-255 or *): the master bans 1.2.0.0"},
      {"SERVER_LIMIT: -3", "1: SERVER_LIMIT: '-3' is not a whole number: the master reads 0"},
      {"RELOAD_INTERVAL: abc",
       "1: RELOAD_INTERVAL: 'abc' is not a whole number: the master reads 0, which re-reads the file after every "
       "command"},
      {"ECHO_FILE: yes", "1: ECHO_FILE: 'yes' is not a whole number: the master reads 0, which turns it off"},
      {"DEFAULT_PORT 27950", "1: 'DEFAULT_PORT 27950' has no colon: the line is ignored"},
      {"MOTD_STRING: see http://example.org/",
       "1: MOTD_STRING: 'see http://example.org/' is cut at its first '/': the master reads 'see http:'"},
      {"PORT: 27950", "1: 'PORT' is not an option: the line is ignored"},
      {"CLUSTER_STORE: localhost:42300",
       "1: CLUSTER_STORE: 'localhost:42300' is not an IPv4 address:port or a socket path: the master has no cluster"},
      {"CLUSTER_STORE: 127.0.0.1",
       "1: CLUSTER_STORE: '127.0.0.1' is not an IPv4 address:port or a socket path: the master has no cluster"},
      {"CLUSTER_STORE: 127.0.0.1:0",
       "1: CLUSTER_STORE: '127.0.0.1:0' is not an IPv4 address:port or a socket path: the master has no cluster"},
      {"CLUSTER_STORE: 127.0.0.1:65536",
       "1: CLUSTER_STORE: '127.0.0.1:65536' is not an IPv4 address:port or a socket path: the master has no cluster"},
      {"CLUSTER_STORE: 127.1:6379",
       "1: CLUSTER_STORE: '127.1:6379' is not an IPv4 address:port or a socket path: the master has no cluster"},
      {"CLUSTER_STORE: redis://127.0.0.1:6379",
       "1: CLUSTER_STORE: 'redis://127.0.0.1:6379' is not an IPv4 address:port or a socket path: the master has no "
       "cluster"},
      {"CLUSTER_STORE: 127.0.0.1:6379", ""},
      {"CLUSTER_STORE: /run/redis/redis.sock", ""},
      // A list, tried in order: commas or blanks between, a path running
      // to the next comma; every entry is checked.
      {"CLUSTER_STORE: 127.0.0.1:6379, 127.0.0.1:6380 127.0.0.1:6381", ""},
      {"CLUSTER_STORE: /run/redis/my redis.sock,10.0.0.5:26379", ""},
      {"CLUSTER_STORE: 127.0.0.1:6379, localhost:6380",
       "1: CLUSTER_STORE: 'localhost:6380' in '127.0.0.1:6379, localhost:6380' is not an IPv4 address:port or a "
       "socket path: the master has no cluster"},
      {"CLUSTER_STORE: 127.0.0.1:6379,127.0.0.1",
       "1: CLUSTER_STORE: '127.0.0.1' in '127.0.0.1:6379,127.0.0.1' is not an IPv4 address:port or a socket path: the "
       "master has no cluster"},
      {"CLUSTER_STORE: /a,/b,/c,/d,/e,/f,/g,/h,/i,/j,/k,/l,/m,/n,/o,/p,/q",
       "1: CLUSTER_STORE: more than 16 endpoints: the master has no cluster"},
      // Judged as the master reads it: a read holds 126 characters, and the
      // seventh endpoint here is cut to its address.
      {"CLUSTER_STORE: 127.0.0.1:37673, 127.0.0.2:37673, 127.0.0.3:37673, 127.0.0.4:37673, 127.0.0.5:37673, "
       "127.0.0.6:37673, 127.0.0.7:37673",
       "1: CLUSTER_STORE: '127.0.0.7' in '127.0.0.1:37673, 127.0.0.2:37673, 127.0.0.3:37673, 127.0.0.4:37673, "
       "127.0.0.5:37673, 127.0.0.6:37673, 127.0.0.7' is not an IPv4 address:port or a socket path: the master has no "
       "cluster"},
      // A name glob is checked as a run-time one is, by the one home of it.
      {"BAN_NAME: Shady*", ""},
      {"BAN_NAME: Caf\xc3\xa9*", ""},
      {"BAN_NAME: x\xe2\x80\xaey",
       "1: BAN_NAME: 'x???y' is not a name pattern (printable, at most 63 bytes): the master bans it as "
       "written"},
      {"BAN_NAME: x\x01y",
       "1: BAN_NAME: 'x?y' is not a name pattern (printable, at most 63 bytes): the master bans it as written"},
      {"BAN_NAME: " + std::string(64, 'a'),
       "1: BAN_NAME: '" + std::string(64, 'a') +
           "' is not a name pattern (printable, at most 63 bytes): the master bans it as written"},
      {"CLUSTER_SENTINEL_MASTER: kalvorn-store", ""},
      {"CLUSTER_USER: kalvorn", ""},
      // Sound lines say nothing.
      {"BAN_ADDRESS: 10.*.*.*", ""},
      {"BAN_ADDRESS: 192.168.1.255\r", ""},
      {"TIMEOUT: 60  ", ""},
      {"/ a comment: with a colon", ""},
      {"", ""},
      {"   ", ""},
      {"MASTER_NAME: Example master", ""},
      {"CONTROL_SOCKET: /run/kalvorn/kalvorn.ctl", ""},
  };
  for (const Case& c : cases) {
    std::vector<std::string> found = FindMistakes(c.line);
    std::string said = found.empty() ? "" : found[0];
    EXPECT_EQ(said, c.said) << c.line;
    EXPECT_LE(found.size(), 1u);
  }
}

TEST_F(ConfigCheck, LinesAreNumberedAsTheFileHasThem) {
  std::vector<std::string> found = FindMistakes("TIMEOUT: 60\r\n/ comment\n\nLOG_FILE: off\nSERVER_LIMIT: 4\n");
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].substr(0, 3), "4: ");
}

}  // namespace
