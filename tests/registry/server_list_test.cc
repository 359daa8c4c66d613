#include "registry/server_list.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "fakes/fakes.h"
#include "platform/udp.h"
#include "registry/ban_pattern.h"

namespace {

// The port is given in host order and stored in network order, as the list keeps it. The parse
// result is not checked, so `ip` must be a valid dotted address.
ServerAddress Address(const char* ip, uint16_t portHost) {
  ServerAddress address;
  platform::ParseAddress(ip, &address.ip);
  address.port = platform::HostToNet16(portHost);
  return address;
}

// A ban pattern's list entry, a negative octet for a "*".
ServerAddress Pattern(int a, int b, int c, int d) {
  std::string text;
  for (int octet : {a, b, c, d}) {
    if (!text.empty()) text += '.';
    text += octet < 0 ? std::string("*") : std::to_string(octet);
  }
  return PatternAddress(text);
}

constexpr int STAR = -1;

class ServerListTest : public MasterTest {};

// The third name has 40 characters and the table shows its first 31; a null name is shown as
// "none". The table counts from 1 but GetByIndex from 0, so with three entries index 2 is the last
// valid one, and 3 and -1 are refused. The log runs in the order of adding, the reverse of the
// table.
TEST_F(ServerListTest, ListsNewestFirstAndNumbersFromOne) {
  ServerList list;
  list.Add(Address("10.0.0.1", 27960), clock.now, "first", STATUS_ONLINE);
  list.Add(Address("10.0.0.2", 27961), clock.now, nullptr, STATUS_ONLINE);
  list.Add(Address("10.0.0.3", 2222), clock.now, "a-name-that-is-forty-characters-long-xyz", STATUS_ONLINE);

  EXPECT_EQ(Stdout([&] { list.Show(); }),
            "\n"
            "id    name                           address          port\n"
            "----------------------------------------------------------\n"
            "1     a-name-that-is-forty-characters 10.0.0.3         2222\n"
            "2     none                           10.0.0.2         27961\n"
            "3     first                          10.0.0.1         27960\n");
  ServerAddress out;
  ASSERT_TRUE(list.GetByIndex(0, &out));
  EXPECT_EQ(out.ip, Address("10.0.0.3", 1).ip);
  EXPECT_TRUE(list.GetByIndex(2, &out));
  EXPECT_FALSE(list.GetByIndex(3, &out));
  EXPECT_FALSE(list.GetByIndex(-1, &out));
  EXPECT_EQ(LogLines(), (std::vector<std::string>{"Server 10.0.0.1:27960 online", "Server 10.0.0.2:27961 online",
                                                  "Server 10.0.0.3:2222 online"}));
}

TEST_F(ServerListTest, StatusDecidesTheAddLineAndDuplicatesAreRefused) {
  ServerList list;
  // A status other than STATUS_ONLINE or STATUS_BANNED gives the "being verified" line.
  list.Add(Address("10.0.0.1", 5000), clock.now, nullptr, 4711);
  // The refused duplicate and the failed refresh speak on standard output only: the log below
  // still holds just the line of the first add.
  EXPECT_EQ(Stdout([&] { list.Add(Address("10.0.0.1", 5000), clock.now, nullptr, STATUS_ONLINE); }),
            "Error: Duplicate server\n");
  EXPECT_EQ(Stdout([&] { list.Touch(Address("10.0.0.1", 5001), clock.now, 5); }), "Error: Unable to find server!\n");
  EXPECT_EQ(list.Count(), 1);
  EXPECT_EQ(LogLines(), std::vector<std::string>{"Server 10.0.0.1:5000 is being verified."});
  list.RemoveAddress(Address("10.0.0.1", 5000));
  // Removing an address that is no longer listed must leave the count at zero, not take it below.
  list.RemoveAddress(Address("10.0.0.1", 5000));
  EXPECT_EQ(list.Count(), 0);
}

TEST_F(ServerListTest, EveryStarOfABanPatternIsAWildcard) {
  static const struct {
    int a, b, c, d;
    const char* address;
    bool banned;
  } cases[] = {
      {10, 0, 0, STAR, "10.0.0.9", true},       {10, 0, 0, STAR, "10.0.1.9", false},
      {STAR, 1, 2, 3, "99.1.2.3", true},        {STAR, 1, 2, 3, "99.1.2.4", false},
      {10, STAR, STAR, STAR, "10.1.2.3", true}, {10, STAR, STAR, STAR, "11.1.2.3", false},
      {10, 255, 0, STAR, "10.255.0.7", true},   {10, 255, 0, STAR, "10.254.0.7", false},
      {10, 0, 0, 5, "10.0.0.5", true},          {10, 0, 0, 5, "10.0.0.6", false},
  };
  for (const auto& c : cases) {
    ServerList bans;
    bans.Add(Pattern(c.a, c.b, c.c, c.d), clock.now, nullptr, STATUS_BANNED);
    EXPECT_EQ(bans.Match(Address(c.address, 1234)), c.banned)
        << c.a << "." << c.b << "." << c.c << "." << c.d << " vs " << c.address;
  }
}

TEST_F(ServerListTest, PatternsOfEveryShapeLiveSideBySideAndLeaveCleanly) {
  ServerList bans;
  // One pattern per shape: octet k is a star when bit k-1 of the shape is.
  for (int shape = 0; shape < 16; ++shape) {
    // Plain octets are 20 plus the shape, so no pattern covers one of another shape except the
    // all-star one. That one is shape 15 and comes last: added earlier, it would make the later
    // patterns duplicates. Shape 1, for example, is *.21.21.21.
    int octets[4];
    for (int k = 0; k < 4; ++k) octets[k] = (shape >> k) & 1 ? STAR : 20 + shape;
    bans.Add(Pattern(octets[0], octets[1], octets[2], octets[3]), clock.now, nullptr, STATUS_BANNED);
  }
  EXPECT_EQ(bans.Count(), 16);
  EXPECT_TRUE(bans.Match(Address("20.20.20.20", 1)));  // shape 0, exact
  EXPECT_TRUE(bans.Match(Address("9.21.21.21", 1)));   // shape 1
  EXPECT_TRUE(bans.Match(Address("1.2.3.4", 1)));      // shape 15 covers all
  bans.RemoveAddress(Pattern(STAR, STAR, STAR, STAR));
  EXPECT_FALSE(bans.Match(Address("1.2.3.4", 1)));
  EXPECT_TRUE(bans.Match(Address("9.21.21.21", 1)));
  EXPECT_FALSE(bans.Match(Address("9.21.21.22", 1)));
  bans.Clear();
  EXPECT_FALSE(bans.Match(Address("20.20.20.20", 1)));
}

TEST_F(ServerListTest, BanTableShowsTheLastStarAsAPortAndNoName) {
  ServerList bans;
  bans.Add(Pattern(10, 0, 0, STAR), clock.now, nullptr, STATUS_BANNED);
  bans.Add(Pattern(STAR, 1, 2, 3), clock.now, nullptr, STATUS_BANNED);
  bans.Add(Pattern(192, 168, 1, 1), clock.now, nullptr, STATUS_BANNED);
  // The star's position is stored unswapped but shown as a network-order port, so on a
  // little-endian machine position 4 reads as 1024 and position 1 as 256. A pattern without a star
  // shows 0.
  EXPECT_EQ(Stdout([&] { bans.Show(); }),
            "\n"
            "id    name                           address          port\n"
            "----------------------------------------------------------\n"
            "1     none                           192.168.1.1      0\n"
            "2     none                           255.1.2.3        256\n"
            "3     none                           10.0.0.255       1024\n");
  EXPECT_EQ(LogLines(), (std::vector<std::string>{"Server 10.0.0.255:1024 banned", "Server 255.1.2.3:256 banned",
                                                  "Server 192.168.1.1:0 banned"}));
}

TEST_F(ServerListTest, APatternAlreadyCoveredIsADuplicate) {
  static const struct {
    ServerAddress first, second;
    bool secondStored;
  } cases[] = {
      {Pattern(10, 0, 0, STAR), Pattern(10, 0, 0, 5), false},
      {Pattern(10, 0, 0, 5), Pattern(10, 0, 0, STAR), true},
      {Pattern(10, 0, 0, 255), Pattern(10, 0, 0, STAR), false},
  };
  for (const auto& c : cases) {
    ServerList bans;
    bans.Add(c.first, clock.now, nullptr, STATUS_BANNED);
    std::string out = Stdout([&] { bans.Add(c.second, clock.now, nullptr, STATUS_BANNED); });
    EXPECT_EQ(bans.Count(), c.secondStored ? 2 : 1);
    EXPECT_EQ(out, c.secondStored ? "" : "Error: Duplicate server\n");
  }
}

// An address is refused once it has as many entries as the limit, but never with none: limits 0
// and -3 still admit a first server.
TEST_F(ServerListTest, TooManyFromCountsEntriesOfOneAddress) {
  static const struct {
    int limit;
    int existing;
    bool refused;
  } cases[] = {{0, 0, false}, {0, 1, true},    {1, 0, false},  {1, 1, true},
               {2, 1, false}, {15, 14, false}, {15, 15, true}, {-3, 1, true}};
  for (const auto& c : cases) {
    ServerList list;
    list.limit = c.limit;
    for (int i = 0; i < c.existing; ++i) {
      list.Add(Address("10.0.0.1", static_cast<uint16_t>(3000 + i)), clock.now, nullptr, STATUS_ONLINE);
    }
    // An entry with the same port but another address must not add to the count.
    list.Add(Address("10.0.0.2", 3000), clock.now, nullptr, STATUS_ONLINE);
    EXPECT_EQ(list.TooManyFrom(Address("10.0.0.1", 9)), c.refused) << c.limit << " " << c.existing;
  }
  EXPECT_EQ(LogLines().back(), "Too many servers from 10.0.0.1:9");
}

TEST_F(ServerListTest, ExpireRemovesStaleEntriesHeadFirstAcrossTheWrap) {
  ServerList list;
  ServerAddress a = Address("10.0.0.1", 1001), b = Address("10.0.0.2", 1002), c = Address("10.0.0.3", 1003),
                d = Address("10.0.0.4", 1004);
  // At the first expiry b is 211000 ticks old, c and d 210000, and a 150000 since its refresh. An
  // age equal to the timeout is kept, so only b goes. At the second, c and d go and a sits exactly
  // on the limit.
  list.Add(a, clock.now, "a", STATUS_ONLINE);
  list.Add(b, clock.now, "b", STATUS_ONLINE);
  clock.Advance(1000);
  list.Add(c, clock.now, "c", STATUS_ONLINE);
  list.Add(d, clock.now, "d", STATUS_ONLINE);
  clock.Advance(60000);
  list.Touch(a, clock.now, STATUS_ONLINE);  // heard again: stays
  clock.Advance(150000);                    // the tick counter wraps here

  list.Expire(clock.now, 210000);  // c and d were heard exactly 210000 ago: they stay
  EXPECT_EQ(list.Count(), 3);
  EXPECT_FALSE(list.Match(b));
  list.Expire(clock.now, 150000);  // a, heard exactly 150000 ago, stays
  EXPECT_EQ(list.Count(), 1);
  EXPECT_TRUE(list.Match(a));
  std::vector<std::string> lines = LogLines();
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_EQ(lines[4], "Server 10.0.0.2:1002 offline: minutes online 3");
  // c and d were heard at the same tick, and d, added later and so nearer the head, leaves first.
  // 210000 ms is three and a half minutes, logged as 3.
  EXPECT_EQ(lines[5], "Server 10.0.0.4:1004 offline: minutes online 3");
  EXPECT_EQ(lines[6], "Server 10.0.0.3:1003 offline: minutes online 3");
}

// Servers learned from other masters arrive in any order of last-heard;
// the heard order must stay exact however they come, are heard again or
// leave, or expiry stops early and keeps stale servers.
TEST_F(ServerListTest, ServersLearnedInAnyOrderKeepTheHeardOrderExact) {
  ServerList list;
  constexpr int N = 20000;
  // The model: when each server was last heard, by its number, with 0 for one that was removed.
  std::vector<Tick> heard(N);
  uint32_t seed = 12345;
  const auto next = [&seed] { return seed = seed * 1103515245u + 12345u; };
  clock.Advance(400000);
  for (int i = 0; i < N; ++i) {
    // Mostly spread over five minutes, some within one span of each other.
    Tick age = i % 7 == 0 ? 1000 + next() % 50 : next() % 300000;
    heard[i] = clock.now - age;
    // The port carries the number. With N at 20000 the division gives 0, so all entries share one
    // address and differ by port alone.
    ServerAddress address{0, static_cast<uint16_t>(i), static_cast<uint32_t>(0x0a000000 + i / 60000)};
    list.Learn(address, heard[i], heard[i], "x", 1);
  }
  // Some heard again (earlier or later), some gone.
  for (int i = 0; i < N; i += 5) {
    // Of the numbers divisible by 5, the even ones are removed and the odd ones get a fresh random
    // age, which may move them either way in the heard order.
    ServerAddress address{0, static_cast<uint16_t>(i), static_cast<uint32_t>(0x0a000000 + i / 60000)};
    if (i % 10 == 0) {
      list.RemoveAddress(address);
      heard[i] = 0;
    } else {
      heard[i] = clock.now - next() % 300000;
      list.Touch(address, heard[i], STATUS_ONLINE);
    }
  }
  // Timeouts only shrink while the clock stands still, so whatever an earlier round expired is
  // also too old for the next and the model needs no update. 1020 cuts through the servers aged
  // 1000 to 1049, where an order that is only roughly right would show.
  for (uint32_t timeout : {290000u, 200000u, 100000u, 1020u, 10u}) {
    list.Expire(clock.now, timeout);
    int32_t left = 0;
    for (int i = 0; i < N; ++i) left += heard[i] != 0 && clock.now - heard[i] <= timeout ? 1 : 0;
    EXPECT_EQ(list.Count(), left) << "expired at " << timeout;
  }
}

// The addresses listed, head first: what a reply carries.
std::vector<uint64_t> Listed(const ServerList& list) {
  // Head-first order is kept, so comparing two results checks the order of the entries as well as
  // which are there.
  std::vector<uint64_t> keys;
  for (const ServerEntry* e = list.Head(); e != nullptr; e = e->next)
    keys.push_back(AddressKey(e->address.ip, e->address.port));
  return keys;
}

// A list that leaves refreshed entries in place in its heard order must
// expire and evict exactly what one that moves them every time does:
// the same servers at the same moment, under refreshes late and early,
// removals, evictions and a TIMEOUT that changes.
TEST_F(ServerListTest, ALazyHeardOrderExpiresAndEvictsAsAnExactOne) {
  ServerList exact(false), lazy(false);
  // Set while the list is still empty, so every entry is placed under the lazy rule.
  lazy.lazyHeardOrder = true;
  constexpr uint32_t ADDRESSES = 3000;
  uint32_t seed = 777;
  // The shift drops the low bits, which repeat with short periods in a generator of this kind; `%
  // 2` on them would simply alternate.
  const auto next = [&seed] { return (seed = seed * 1103515245u + 12345u) >> 8; };
  uint32_t timeout = 20000;
  for (int step = 0; step < 60000; ++step) {
    // No two heard in the same millisecond: which of those goes first
    // is left open.
    clock.Advance(2 + 2 * (next() % 2));
    ServerAddress address{0, static_cast<uint16_t>(next() % ADDRESSES + 1), MakeIp(10, 0, 0, 1)};
    // Drawn once per step, outside the loop over the lists, so both lists get the same operation
    // on the same address.
    uint32_t op = next() % 100;
    for (ServerList* list : {&exact, &lazy}) {
      ServerEntry* entry = list->Find(address);
      if (op < 70) {
        // The clock moves by even amounts, so a tick set back by the odd 7001 can never equal one
        // heard on time, which keeps all heard ticks distinct.
        if (entry == nullptr) list->Add(address, clock.now, "x", STATUS_ONLINE);
        // Now and then heard earlier than last time, as another master may say.
        else
          list->Touch(entry, op < 3 ? clock.now - 7001 : clock.now, STATUS_ONLINE);
      } else if (op < 72 && entry != nullptr) {
        list->RemoveEntry(entry);
      } else if (op < 73) {
        // Reached by 72, and also by 70 and 71 when the address is not listed.
        list->RemoveOldest();
      } else {
        list->Expire(clock.now, timeout);
      }
    }
    // The timeout goes from 20000 to 5000, which makes many entries due at once, then to 30000,
    // which lets entries live longer than before.
    if (step % 20000 == 19999) timeout = timeout == 20000 ? 5000 : 30000;
    ASSERT_EQ(Listed(lazy), Listed(exact)) << "step " << step;
  }
  // Two empty lists would also agree; this shows that the run kept the lists filled.
  EXPECT_GT(exact.Count(), 100);
}

TEST_F(ServerListTest, RemoveOldestDropsTheLeastRecentlyHeard) {
  ServerList list;
  list.Add(Address("10.0.0.1", 1), clock.now, nullptr, 9);
  clock.Advance(10);
  list.Add(Address("10.0.0.2", 1), clock.now, nullptr, 9);
  clock.Advance(10);
  // The first server was added earliest but is now the last heard, so the second, 10 ticks behind
  // it, must go: age is counted from the last hearing, not from the adding.
  list.Touch(Address("10.0.0.1", 1), clock.now, 10);
  EXPECT_TRUE(list.RemoveOldest());
  EXPECT_TRUE(list.Match(Address("10.0.0.1", 1)));
  EXPECT_FALSE(list.Match(Address("10.0.0.2", 1)));
}

// The ports an address has in the list, as its chain gives them.
std::vector<int> PortsFrom(const ServerList& list, const char* ip) {
  std::vector<int> ports;
  // Only the ip is used to find the chain; the port 1 is a filler.
  for (const ServerEntry* e = list.FirstFrom(Address(ip, 1).ip); e != nullptr; e = e->ipNext) {
    ports.push_back(platform::NetToHost16(e->address.port));
  }
  return ports;
}

TEST_F(ServerListTest, EachAddressChainsItsEntriesNewestFirstThroughEveryChange) {
  ServerList list(false);
  for (int port : {1, 2, 3}) list.Add(Address("10.0.0.1", static_cast<uint16_t>(port)), clock.now, "a", STATUS_ONLINE);
  list.Add(Address("10.0.0.2", 1), clock.now, "b", STATUS_ONLINE);
  list.Add(Address("10.0.0.1", 4), clock.now, "a", STATUS_ONLINE);
  static const struct {
    const char* step;
    std::vector<int> ports;  // of 10.0.0.1, after the step
  } cases[] = {
      {"as added", {4, 3, 2, 1}}, {"middle removed", {4, 3, 1}}, {"newest removed", {3, 1}},
      {"refreshed", {3, 1}},      {"oldest heard removed", {3}}, {"last removed", {}},
  };
  for (const auto& c : cases) {
    // As a std::string the step is compared by its text, not by pointer.
    std::string step = c.step;
    if (step == "middle removed") list.RemoveAddress(Address("10.0.0.1", 2));
    if (step == "newest removed") list.RemoveAddress(Address("10.0.0.1", 4));
    if (step == "refreshed") list.Touch(Address("10.0.0.1", 3), clock.now + 5, STATUS_ONLINE);
    if (step == "oldest heard removed") list.RemoveOldest();
    if (step == "last removed") list.RemoveAddress(Address("10.0.0.1", 3));
    EXPECT_EQ(PortsFrom(list, "10.0.0.1"), c.ports) << step;
    EXPECT_EQ(PortsFrom(list, "10.0.0.2"), std::vector<int>{1}) << step;
  }
  EXPECT_EQ(list.FirstFrom(Address("10.0.0.3", 1).ip), nullptr);
  list.Clear();
  EXPECT_EQ(list.FirstFrom(Address("10.0.0.2", 1).ip), nullptr);
}

TEST_F(ServerListTest, TheNewestCoveringPatternIsFoundWithoutAWalk) {
  static const struct {
    std::vector<ServerAddress> patterns;  // in the order given
    const char* ip;
    bool covered;
    ServerAddress newest;
  } cases[] = {
      {{}, "10.1.2.3", false, {}},
      {{Pattern(10, 1, 2, 3)}, "10.1.2.3", true, Pattern(10, 1, 2, 3)},
      {{Pattern(10, 1, 2, 3)}, "10.1.2.4", false, {}},
      {{Pattern(10, 1, 2, 3), Pattern(10, 1, STAR, STAR)}, "10.1.2.3", true, Pattern(10, 1, STAR, STAR)},
      {{Pattern(10, 1, STAR, STAR), Pattern(STAR, 1, 2, 3)}, "10.1.2.3", true, Pattern(STAR, 1, 2, 3)},
      {{Pattern(10, 1, STAR, STAR), Pattern(STAR, 1, 2, 3)}, "10.1.9.9", true, Pattern(10, 1, STAR, STAR)},
      {{Pattern(STAR, STAR, STAR, STAR)}, "1.2.3.4", true, Pattern(STAR, STAR, STAR, STAR)},
  };
  for (const auto& c : cases) {
    ServerList bans;
    for (const ServerAddress& pattern : c.patterns) bans.Add(pattern, clock.now, nullptr, STATUS_BANNED);
    ServerAddress found;
    ASSERT_EQ(bans.CoveringPattern(Address(c.ip, 1), &found), c.covered) << c.ip;
    if (!c.covered) continue;
    EXPECT_EQ(PatternText(found), PatternText(c.newest)) << c.ip;
  }
}

// A walk over several passes steps over the entries that leave, however
// many walks stand on one, and ends when the list is cleared.
TEST_F(ServerListTest, AWalkStepsOverEntriesThatLeave) {
  ListServers(3);  // 10.0.0.3 is the head, 10.0.0.1 the tail
  ServerList::Walk one, two;
  // From here the list knows the walk and moves its `at` when that entry leaves, so the walk must
  // be ended before it goes out of scope.
  gameList.BeginWalk(&one);
  gameList.BeginWalk(&two);
  const ServerEntry* head = gameList.Head();
  // Copied by value, because the entry itself leaves the list below.
  ServerAddress second = head->next->address;
  one.at = two.at = head->next;
  gameList.RemoveAddress(second);
  ASSERT_NE(one.at, nullptr);
  EXPECT_EQ(one.at, gameList.Head()->next);
  EXPECT_EQ(two.at, one.at);
  gameList.RemoveAddress(one.at->address);  // the tail
  // Nothing follows the tail, so a walk standing on it ends with null.
  EXPECT_EQ(one.at, nullptr);
  gameList.EndWalk(&one);
  two.at = gameList.Head();
  gameList.Clear();
  EXPECT_EQ(two.at, nullptr);
  gameList.EndWalk(&two);
}

}  // namespace

namespace {

// The count of servers other masters verified, kept as they come, go and
// change hands, against a walk of the list after each step.
TEST_F(ServerListTest, TheLearnedAreCountedWithoutAWalk) {
  // The slow count to compare with: an origin other than 0 marks a server learned from another
  // master.
  auto walked = [] {
    int32_t count = 0;
    for (const ServerEntry* e = gameList.Head(); e != nullptr; e = e->next) count += e->origin != 0 ? 1 : 0;
    return count;
  };
  auto at = [](uint8_t last) {
    ServerAddress address;
    address.ip = MakeIp(10, 3, 3, last);
    address.port = 0x1234;
    return address;
  };
  // The steps share gameList and run in order. Changing origin 3 to 4 keeps the count at 2,
  // setting an origin to 0 lowers it to 1, and removing the last learned server brings it to 0
  // while two verified here remain.
  struct Step {
    const char* what;
    std::function<void()> step;
    int32_t learned;
  } const steps[] = {
      {"one learned", [&] { gameList.Learn(at(1), 0, 0, "a", 2); }, 1},
      {"one verified here", [&] { gameList.Add(at(2), 0, "b", STATUS_ONLINE); }, 1},
      {"a second learned", [&] { gameList.Learn(at(3), 0, 0, "c", 3); }, 2},
      {"learned again from another", [&] { gameList.SetOrigin(gameList.Find(at(3)), 4); }, 2},
      {"verified here after all", [&] { gameList.SetOrigin(gameList.Find(at(1)), 0); }, 1},
      {"the learned one leaves", [&] { gameList.RemoveEntry(gameList.Find(at(3))); }, 0},
      {"learned once more", [&] { gameList.Learn(at(4), 0, 0, "d", 2); }, 1},
      {"the list emptied", [&] { gameList.Clear(); }, 0},
  };
  for (const Step& s : steps) {
    s.step();
    EXPECT_EQ(gameList.Learned(), s.learned) << s.what;
    EXPECT_EQ(gameList.Learned(), walked()) << s.what;
  }
}

}  // namespace

namespace {

// The busiest /24 networks, kept in order as entries come and go, name the
// same networks, counts and order as sorting every network's count.
TEST_F(ServerListTest, TheBusiestNetworksAreKeptInOrderAsEntriesComeAndGo) {
  auto sorted = [](size_t most) {
    std::map<uint32_t, uint32_t> counts;
    for (const ServerEntry* e = gameList.Head(); e != nullptr; e = e->next) ++counts[NetworkOf(e->address.ip)];
    std::vector<std::pair<uint32_t, uint32_t>> all(counts.begin(), counts.end());
    std::stable_sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    all.resize(std::min(most, all.size()));
    return all;
  };
  std::mt19937 random(24);
  for (int step = 0; step < 3000; ++step) {
    ServerAddress address;
    address.ip = MakeIp(10, 0, static_cast<uint8_t>(random() % 12), static_cast<uint8_t>(random() % 8));
    address.port = static_cast<uint16_t>(random() % 3);
    if (ServerEntry* entry = gameList.Find(address)) {
      gameList.RemoveEntry(entry);
    } else {
      gameList.Add(address, 0, "x", STATUS_ONLINE);
    }
    if (step % 100 == 0) gameList.RemoveOldest();
    for (size_t most : {size_t{0}, size_t{3}, size_t{10}, size_t{20}}) {
      ASSERT_EQ(gameList.TopNetworks(most), sorted(most)) << "step " << step << ", the first " << most;
    }
  }
  gameList.Clear();
  EXPECT_TRUE(gameList.TopNetworks(10).empty());
}

}  // namespace
