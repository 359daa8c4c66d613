// What the control socket and the HTTP listener answer, without a socket:
// every command and every path, with its status, headers and body.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <regex>
#include <string>

#include "fakes/fakes.h"
#include "listeners/control_server.h"
#include "listeners/http_server.h"
#include "platform/event_loop.h"
#include "protocol/control_line.h"
#include "registry/glob_index.h"
#include "registry/name_bans.h"
#include "registry/run_bans.h"
#include "registry/server_list.h"
#include "reports/ban_answers.h"
#include "reports/json.h"
#include "reports/list_answers.h"
#include "reports/listing.h"
#include "version.h"

namespace {

class AnswersTest : public MasterTest {
 protected:
  void SetUp() override {
    MasterTest::SetUp();
    ListServers(2, 27960, "srv");
  }
};

int Count(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

bool StartsWith(const std::string& text, const std::string& start) { return text.rfind(start, 0) == 0; }

// Runs the loop's passes until `list` is done; the passes taken. The list
// and ban production are the loop's timers: nothing else drives them.
int Produce(const std::shared_ptr<const ListAnswer>& list) {
  int passes = 0;
  for (; list != nullptr && !list->done && passes < 1000000; ++passes) platform::ServeDueTimers(platform::Ticks());
  return passes;
}

// What a control client reads: the text, then the list once produced.
std::string Whole(const ControlAnswer& answer) {
  Produce(answer.list);
  return answer.text + (answer.list == nullptr ? "" : answer.list->body);
}

std::string Body(const HttpAnswer& answer) {
  Produce(answer.list);
  return answer.list != nullptr ? answer.list->body : *answer.body;
}

TEST_F(AnswersTest, EveryControlCommandAnswersOkOrErrorAndIsLogged) {
  struct Case {
    const char* request;
    const char* start;     // the answer's first line or more
    const char* contains;  // somewhere in the answer
  };
  const Case cases[] = {
      {"status", "OK\nversion: ", "servers: 2 listed, 0 pending, 0 ban patterns\n"},
      {"status \r", "OK\nversion: ", "\nport: "},
      {"list", "OK\nid    name", "\n1     srv2 "},
      {"list --json", "OK\n[{\"name\":\"srv2\",\"address\":\"10.0.0.2\",\"port\":27962,", "]\n"},
      {"bans", "OK\n", ""},
      {"stats", "OK\nUptime: ", "Servers: 2 listed"},
      {"stats --json", "OK\n{\"uptime_seconds\":", "\"servers\":{\"listed\":2,"},
      {"stats --prometheus", "OK\n# HELP kalvorn_build_info ", "\nkalvorn_servers_listed 2\n"},
      {"reload", "ERROR\nUnable to open 'KALVORN.CFG'.\n", ""},
      {"frobnicate", "ERROR\nUnknown command 'frobnicate'.\n", ""},
      {"list --yaml", "ERROR\nUnknown command 'list --yaml'.\n", ""},
      {"why 10.0.0.1", "OK\n10.0.0.1", ""},
      {"why --json 10.0.0.1", "OK\n", ""},
      {"why\t10.0.0.2", "OK\n10.0.0.2", ""},
      {"why\t--bogus\t10.0.0.1", "ERROR\nUnknown command 'why --bogus 10.0.0.1'.\n", ""},
      {"why\t10.0.0.1\t--reason\tx", "ERROR\nUnknown command 'why 10.0.0.1 --reason x'.\n", ""},
      {"\x01\x7f",
       "ERROR\nUnknown command '?"
       "?'.\n",
       ""},
  };
  for (const Case& c : cases) {
    std::string answer = Whole(AnswerControl(c.request, 42));
    EXPECT_TRUE(StartsWith(answer, c.start)) << c.request << " gave " << answer;
    EXPECT_NE(answer.find(c.contains), std::string::npos) << c.request << " gave " << answer;
  }
  // Commands that only read are not logged (a metrics timer asks every
  // 15 s); what is not understood is.
  for (const char* quiet : {"'status'", "'list'", "'list --json'", "'bans'", "'stats'", "'stats --json'",
                            "'stats --prometheus'", "'why 10.0.0.1'", "'why --json 10.0.0.1'", "'why 10.0.0.2'"}) {
    EXPECT_EQ(LogText().find(std::string("Control command ") + quiet), std::string::npos) << quiet;
  }
  // Once each, though two begin like a question.
  for (const char* logged : {"'frobnicate'", "'list --yaml'", "'why --bogus 10.0.0.1'", "'why 10.0.0.1 --reason x'"}) {
    EXPECT_EQ(Count(LogText(), std::string("Control command ") + logged + " from uid 42\n"), 1) << logged;
  }
  EXPECT_NE(Whole(AnswerControl("status", 1)).find(std::string("version: ") + KALVORN_VERSION + "\n"),
            std::string::npos);

  // A reload answers with the lines the reading logged.
  WriteFile("KALVORN.CFG", "SERVER_LIMIT: 9\n");
  std::string reload = Whole(AnswerControl("reload", 42));
  EXPECT_TRUE(StartsWith(reload, "OK\n")) << reload;
  EXPECT_NE(reload.find("MaxServers from single IP set to 9.\n"), std::string::npos) << reload;

  EXPECT_EQ(Whole(AnswerControl("clear", 42)), "OK\nCleared 2 servers.\n");
  EXPECT_NE(LogText().find("Control command 'reload' from uid 42\n"), std::string::npos);
  EXPECT_NE(LogText().find("Control command 'clear' from uid 42\n"), std::string::npos);
  EXPECT_EQ(gameList.Count(), 0);
}

// kalvorn-ctl's field lines say any argument, " --reason " in a glob or a
// glob starting with "--" among them; an operator's spaced lines read as
// they always did.
TEST_F(AnswersTest, EveryArgumentCanBeSaidAndSpacedLinesReadAsBefore) {
  struct Case {
    std::string line;
    std::string answer;
  } const cases[] = {
      {WriteControlLine({"ban", {"--name"}, "odd --reason glob", true, "spam wave"}),
       "OK\nBanned the name odd --reason glob: 0 servers dropped.\n"},
      {WriteControlLine({"ban", {"--name"}, "--name*", false, ""}),
       "OK\nBanned the name --name*: 0 servers dropped.\n"},
      {WriteControlLine({"unban", {"--name"}, "--name*", false, ""}), "OK\nUnbanned the name --name*.\n"},
      {WriteControlLine({"ban", {}, "10.1.*.*", true, "a --reason b"}), "OK\nBanned 10.1.*.*: 0 servers dropped.\n"},
      {WriteControlLine({"why", {}, "10.1.2.3", false, ""}),
       "OK\n10.1.2.3: banned by 10.1.*.* (reason a --reason b)\n"},
      {WriteControlLine({"unban", {}, "10.1.*.*", false, ""}), "OK\nUnbanned 10.1.*.*.\n"},
      {WriteControlLine({"remove", {}, "10.0.0.1:27961", false, ""}), "OK\nRemoved 10.0.0.1:27961.\n"},
      {"ban\t10.4.*.*\textra", "ERROR\nUnknown command 'ban 10.4.*.* extra'.\n"},
      {"remove\t--json\t10.0.0.1:1", "ERROR\nUnknown command 'remove --json 10.0.0.1:1'.\n"},
      {"ban 10.2.*.* --reason r s", "OK\nBanned 10.2.*.*: 0 servers dropped.\n"},
      {"ban 10.3.*.* extra", "ERROR\nUnexpected 'extra' after the pattern.\n"},
      {"ban --name two words --reason r", "OK\nBanned the name two words: 0 servers dropped.\n"},
      {"unban --name two words", "OK\nUnbanned the name two words.\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(Whole(AnswerControl(c.line, 7)), c.answer) << c.line;
  EXPECT_EQ(RunBans().front().pattern, "odd --reason glob");
  EXPECT_EQ(RunBans().front().reason, "spam wave");
  EXPECT_NE(LogText().find("Control command 'ban --name odd --reason glob --reason spam wave' from uid 7\n"),
            std::string::npos);
  EXPECT_EQ(WriteControlLine({"stats", {"--json"}, "", false, ""}), "stats --json");
}

// An operator's spaced line is read by the control line's own grammar: the
// command and its options as the words it starts with, the rest its
// argument, and only a ban's " --reason " cut out of it.
TEST(ControlLine, SpacedLinesReadAsRequests) {
  struct Case {
    std::string line;
    WordLine read;
    ControlRequest request;
  } const cases[] = {
      {"ban 10.1.*.*", WordLine::kRequest, {"ban", {}, "10.1.*.*", false, ""}},
      {"ban 10.1.*.* --reason a --reason b", WordLine::kRequest, {"ban", {}, "10.1.*.*", true, "a --reason b"}},
      {"ban 10.1.*.* x --reason r", WordLine::kRequest, {"ban", {}, "10.1.*.*", true, "r"}},
      {"ban 10.1.*.* x y", WordLine::kUnexpected, {"ban", {}, "10.1.*.*", false, "x y"}},
      {"ban --name a b --reason c d", WordLine::kRequest, {"ban", {"--name"}, "a b", true, "c d"}},
      {"ban --name --reason x", WordLine::kRequest, {"ban", {"--name"}, "--reason x", false, ""}},
      {"ban --name", WordLine::kRequest, {"ban", {}, "--name", false, ""}},
      {"unban --name a b", WordLine::kRequest, {"unban", {"--name"}, "a b", false, ""}},
      {"unban --name", WordLine::kRequest, {"unban", {}, "--name", false, ""}},
      {"unban 10.1.*.*", WordLine::kRequest, {"unban", {}, "10.1.*.*", false, ""}},
      {"remove 10.0.0.1:1 x", WordLine::kRequest, {"remove", {}, "10.0.0.1:1 x", false, ""}},
      {"why --json 10.0.0.1", WordLine::kRequest, {"why", {"--json"}, "10.0.0.1", false, ""}},
      {"why --json", WordLine::kRequest, {"why", {}, "--json", false, ""}},
      {"why 10.0.0.1 --reason x", WordLine::kRequest, {"why", {}, "10.0.0.1 --reason x", false, ""}},
      {"status", WordLine::kNotOne, {"", {}, "", false, ""}},
      {"ban", WordLine::kNotOne, {"", {}, "", false, ""}},
      {"banish 1.2.3.4", WordLine::kNotOne, {"", {}, "", false, ""}},
  };
  for (const Case& c : cases) {
    ControlRequest request;
    EXPECT_EQ(ReadWordLine(c.line, &request), c.read) << c.line;
    EXPECT_EQ(request.command, c.request.command) << c.line;
    EXPECT_EQ(request.options, c.request.options) << c.line;
    EXPECT_EQ(request.argument, c.request.argument) << c.line;
    EXPECT_EQ(request.hasReason, c.request.hasReason) << c.line;
    EXPECT_EQ(request.reason, c.request.reason) << c.line;
  }
}

TEST_F(AnswersTest, EveryHttpPathHasItsStatusTypeAndBody) {
  struct Case {
    const char* path;
    unsigned status;
    const char* type;
    const char* start;
  };
  const Case cases[] = {
      {"/metrics", 200, "text/plain; version=0.0.4; charset=utf-8", "# HELP kalvorn_build_info "},
      {"/servers.json", 200, "application/json", "[{\"name\":\"srv2\",\"address\":\"10.0.0.2\",\"port\":27962,"},
      {"/bans.json", 200, "application/json", "[]\n"},
      {"/status.json", 200, "application/json", "{\"version\":\""},
      {"/history.json", 200, "application/json", "{\"interval_seconds\":10,\"samples\":["},
      {"/", 200, "text/html; charset=utf-8", "<!doctype html>\n"},
      {"/index.html", 200, "text/html; charset=utf-8", "<!doctype html>\n"},
      {"/app.js", 200, "text/javascript; charset=utf-8", "'use strict';\n"},
      {"/app.css", 200, "text/css; charset=utf-8", ":root {"},
      {"/nothing", 404, "text/plain; charset=utf-8", "Not found\n"},
      {"/metrics/", 404, "text/plain; charset=utf-8", "Not found\n"},
      {"", 404, "text/plain; charset=utf-8", "Not found\n"},
  };
  for (const Case& c : cases) {
    HttpAnswer answer = AnswerHttp(c.path);
    EXPECT_EQ(answer.status, c.status) << c.path;
    EXPECT_STREQ(answer.contentType, c.type) << c.path;
    ASSERT_TRUE(answer.body != nullptr || answer.list != nullptr) << c.path;
    EXPECT_TRUE(StartsWith(Body(answer), c.start)) << c.path << " gave " << Body(answer).substr(0, 80);
  }
  EXPECT_NE(AnswerHttp("/metrics").body->find("\nkalvorn_servers_listed 2\n"), std::string::npos);
  // The page's files arrive whole: each ends as its file does.
  EXPECT_TRUE(AnswerHttp("/").body->ends_with("</html>\n"));
  EXPECT_TRUE(AnswerHttp("/app.js").body->ends_with("});\n"));
  // Two answers that carry the list share one copy of it.
  EXPECT_EQ(AnswerHttp("/servers.json").list, AnswerHttp("/servers.json").list);
}

TEST_F(AnswersTest, TheListIsProducedInSlicesFromASnapshotAndSharedWhileFresh) {
  gameList.Clear();
  const int servers = 1000;
  ListServers(servers, 27960, "srv");
  std::shared_ptr<const ListAnswer> first = AskForList(ListFormat::kJson);
  std::shared_ptr<const ListAnswer> text = AskForList(ListFormat::kText);
  // Nothing is written on the asking pass, and no pass writes more than a
  // slice: the datagrams between passes wait no longer than that.
  EXPECT_FALSE(first->done);
  EXPECT_EQ(first->body, "[");
  EXPECT_EQ(AskForList(ListFormat::kJson), first);  // shared while written
  gameList.Clear();                                 // the answer is the list as it was asked for
  int passes = Produce(first);
  EXPECT_GE(passes, servers / static_cast<int>(LIST_SLICE_ENTRIES));
  EXPECT_TRUE(text->done);
  EXPECT_EQ(Count(first->body, "{\"name\":"), servers);
  EXPECT_TRUE(first->body.ends_with("}]\n"));
  EXPECT_EQ(Count(text->body, "\n"), servers + 2);
  EXPECT_NE(text->body.find("\n1000  srv"), std::string::npos);

  // Servers came or went since (the clear): a reader gets the list anew,
  // then shares it for a second; after that it is made anew again.
  std::shared_ptr<const ListAnswer> second = AskForList(ListFormat::kJson);
  EXPECT_NE(second, first);
  Produce(second);
  EXPECT_EQ(second->body, "[]\n");
  EXPECT_EQ(AskForList(ListFormat::kJson), second);
  // Readers hold two bodies, and a server comes: rather than a third, the
  // newest is shared while it is under a second old...
  ListServers(1, 30000, "late");
  clock.Advance(LIST_FRESH_MS - 1);
  EXPECT_EQ(AskForList(ListFormat::kJson), second);
  EXPECT_FALSE(first->retired);
  // ...and no longer: the older one is retired, for whoever serves its
  // readers to close them, and a newcomer gets the list anew.
  uint64_t retired = ListAnswersRetired();
  clock.Advance(1);
  std::shared_ptr<const ListAnswer> third = AskForList(ListFormat::kJson);
  EXPECT_NE(third, second);
  EXPECT_TRUE(first->retired);
  EXPECT_FALSE(second->retired);
  EXPECT_EQ(ListAnswersRetired(), retired + 1);
  Produce(third);
  EXPECT_EQ(Count(third->body, "\"name\":\"late"), 1);
  EXPECT_LE(ListAnswersAlive(), 4);
  // The last reader lets go and the body goes with it.
  std::weak_ptr<const ListAnswer> gone = first;
  first.reset();
  text.reset();
  ProduceLists();
  EXPECT_TRUE(gone.expired());
  second.reset();
  third.reset();
  clock.Advance(LIST_FRESH_MS);
  ProduceLists();
  EXPECT_EQ(ListAnswersAlive(), 0);
}

// An answer with its times left out: the wall clock may turn a second
// between two answers.
std::string WithoutTimes(const std::string& body) {
  static const std::regex times("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:]{8}Z|\"(listed_since|last_heard)\":[0-9]+");
  return std::regex_replace(body, times, "T");
}

// The snapshot is copied a slice a pass, yet the answer is the list as it
// was asked for, whatever happens to the list while it is copied.
TEST_F(AnswersTest, ASnapshotCopiedInSlicesIsTheListAsItWasAskedFor) {
  const int servers = static_cast<int>(3 * SNAPSHOT_SLICE_ENTRIES);
  const struct {
    const char* what;
    std::function<void()> meanwhile;  // after the first slice
  } cases[] = {
      {"nothing", [] {}},
      {"servers left ahead of the copy, behind it and at it",
       [] {
         std::vector<ServerAddress> gone;
         int i = 0;
         for (const ServerEntry* e = gameList.Head(); e != nullptr; e = e->next, ++i) {
           if (i % 7 == 0 || i == static_cast<int>(SNAPSHOT_SLICE_ENTRIES)) gone.push_back(e->address);
         }
         for (const ServerAddress& address : gone) gameList.RemoveAddress(address);
       }},
      {"servers came", [] { ListServers(10, 30000, "late"); }},
      {"the list was cleared", [] { gameList.Clear(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (ListFormat format : {ListFormat::kText, ListFormat::kJson}) {
      gameList.Clear();
      ListServers(servers, 27960, "srv");
      ResetListAnswersForTesting();
      std::shared_ptr<const ListAnswer> asked = AskForList(format);
      Produce(asked);
      std::string expected = WithoutTimes(asked->body);
      ResetListAnswersForTesting();
      asked = AskForList(format);
      ProduceLists();
      c.meanwhile();
      int passes = Produce(asked) + 1;
      EXPECT_EQ(WithoutTimes(asked->body), expected);
      // Rows are written 32 a pass, as before: no pass copies more than a
      // slice of the list.
      EXPECT_GE(passes, servers / static_cast<int>(LIST_SLICE_ENTRIES));
    }
  }
}

// kalvorn-ctl bans is written a slice a pass, with the lines BansText has,
// and /bans.json with BansJson's objects; a ban lifted before its line is
// reached is left out.
TEST_F(AnswersTest, TheBanListIsWrittenInSlicesWithBansTextsLines) {
  const int addresses = static_cast<int>(3 * BAN_ROWS_SLICE), globs = static_cast<int>(BAN_ROWS_SLICE);
  const struct {
    const char* what;
    bool liftMeanwhile;
  } cases[] = {{"as asked", false}, {"bans lifted while it is written", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ResetRunBansForTesting();
    banList.Clear();
    for (int i = 0; i < addresses; ++i) {
      ASSERT_EQ(TakeRunBan(RunBan{false, "10.9." + std::to_string(i / 256) + "." + std::to_string(i % 256), 5,
                                  "why " + std::to_string(i), ""}),
                BanResult::kDone);
      if (i < globs) {
        ASSERT_EQ(TakeRunBan(RunBan{true, "glob" + std::to_string(i) + "*", 5, "", ""}), BanResult::kDone);
      }
    }
    ControlAnswer answer = AnswerControl("bans", 1);
    EXPECT_EQ(answer.text, "OK\n");
    ASSERT_NE(answer.list, nullptr);
    // /bans.json is written beside it, BansJson's objects a slice a pass.
    std::shared_ptr<const ListAnswer> json = AnswerHttp("/bans.json").list;
    ASSERT_NE(json, nullptr);
    EXPECT_EQ(json, AnswerHttp("/bans.json").list) << "readers share it while it is written";
    ProduceBans();
    EXPECT_FALSE(json->done);
    if (c.liftMeanwhile) {
      // The oldest address pattern comes last of them, the glob after it.
      ASSERT_EQ(TakeRunBanLifted(false, "10.9.0.0"), BanResult::kDone);
      ASSERT_EQ(TakeRunBanLifted(true, "glob7*"), BanResult::kDone);
    }
    int passes = 1;
    while (!answer.list->done && passes < 100000) {
      ProduceBans();
      ++passes;
    }
    EXPECT_EQ(answer.list->body, BansText());
    EXPECT_EQ(json->body, BansJson() + "\n");
    EXPECT_TRUE(json->done);
    EXPECT_GE(passes, (addresses + globs) / static_cast<int>(BAN_ROWS_SLICE));
    EXPECT_EQ(Count(answer.list->body, "10.9.0.0 "), c.liftMeanwhile ? 0 : 1);
    EXPECT_EQ(Count(json->body, "\"10.9.0.0\""), c.liftMeanwhile ? 0 : 1);
  }
  ResetRunBansForTesting();
  banList.Clear();
}

// While datagrams wait, the ban answers write a slice on one pass in
// PASSES_PER_TURN_UNDER_LOAD, as HTTP sending does, and leave the others to
// the datagrams; they still come whole, line for line BansText's.
TEST_F(AnswersTest, TheBanAnswersGiveWayToWaitingDatagramsAndComeWhole) {
  ResetRunBansForTesting();
  banList.Clear();
  const int addresses = static_cast<int>(3 * BAN_ROWS_SLICE);
  for (int i = 0; i < addresses; ++i) {
    ASSERT_EQ(TakeRunBan(RunBan{false, "10.9." + std::to_string(i / 256) + "." + std::to_string(i % 256), 5,
                                "why " + std::to_string(i), ""}),
              BanResult::kDone);
  }
  platform::DatagramBatch waiting;  // no socket: one datagram in hand
  waiting.count = 1;
  platform::SetDatagramBatch(&waiting);
  ControlAnswer answer = AnswerControl("bans", 1);
  std::shared_ptr<const ListAnswer> json = AnswerHttp("/bans.json").list;
  ASSERT_NE(answer.list, nullptr);
  ASSERT_NE(json, nullptr);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    size_t text = answer.list->body.size(), objects = json->body.size();
    for (unsigned pass = 1; pass < platform::PASSES_PER_TURN_UNDER_LOAD; ++pass) {
      platform::ServeDueTimers(platform::Ticks());
      ASSERT_EQ(answer.list->body.size(), text) << "pass " << pass << " was the datagrams'";
      ASSERT_EQ(json->body.size(), objects) << "pass " << pass << " was the datagrams'";
    }
    platform::ServeDueTimers(platform::Ticks());
    EXPECT_EQ(Count(answer.list->body, "\n"), (round + 1) * static_cast<int>(BAN_ROWS_SLICE));
    EXPECT_GT(json->body.size(), objects);
  }
  // The datagrams handled, a slice is written on every pass: the rest (the
  // last lines, then the run-time bans stepped over for the globs) takes
  // several slices, which yielding would spread over many more passes.
  waiting.next = waiting.count;
  EXPECT_LT(Produce(answer.list), static_cast<int>(platform::PASSES_PER_TURN_UNDER_LOAD));
  platform::SetDatagramBatch(nullptr);
  EXPECT_EQ(answer.list->body, BansText());
  EXPECT_EQ(json->body, BansJson() + "\n");
  ResetRunBansForTesting();
  banList.Clear();
}

// The run-time ban behind each address line is found a step on from the
// last while the ban list meets them in the order given; every way they
// come out of that order must still give each line its own ban.
TEST_F(AnswersTest, BanLinesCarryTheirOwnRunTimeBanInWhateverOrderTheyStand) {
  auto address = [](int i) { return "10.9." + std::to_string(i / 256) + "." + std::to_string(i % 256); };
  const struct {
    const char* what;
    const char* configuration;
    std::function<void()> after;
  } cases[] = {
      {"in the order given", "", [] {}},
      {"some lifted and given again", "",
       [&] {
         for (int i : {3, 300, 301, 600}) {
           ASSERT_EQ(TakeRunBanLifted(false, address(i)), BanResult::kDone);
           ASSERT_EQ(TakeRunBan(RunBan{false, address(i), 7, "again", ""}), BanResult::kDone);
         }
       }},
      {"a narrower ban a lifting uncovered", "",
       [&] {
         ASSERT_EQ(TakeRunBan(RunBan{false, "10.9.5.*", 7, "broad", ""}), BanResult::kDone);
         ASSERT_EQ(TakeRunBan(RunBan{false, "10.9.5.7", 7, "narrow", ""}), BanResult::kDone);
         ASSERT_EQ(TakeRunBan(RunBan{false, "10.9.6.1", 7, "later", ""}), BanResult::kDone);
         ASSERT_EQ(TakeRunBanLifted(false, "10.9.5.*"), BanResult::kDone);
         DropRunBanned();
         ASSERT_STREQ(banList.Head()->name, "run time: narrow") << "its entry comes after a newer ban's";
       }},
      {"patterns the file bans too", "BAN_ADDRESS: 10.9.0.5\nBAN_ADDRESS: 10.8.0.1\n", [] {}},
      {"a pattern the bans file keeps twice", "",
       [this] {
         ResetRunBansForTesting();
         banList.Clear();
         WriteFile(RUN_BANS_FILE_NAME,
                   "kalvorn-bans 1\naddress\t10.7.0.2\t5\t\nname\tx*\t5\t\naddress\t10.7.0.1\t5\tfirst\n"
                   "address\t10.7.0.1\t6\tsecond\nend\n");
         LoadRunBans();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ResetRunBansForTesting();
    banList.Clear();
    WriteFile("KALVORN.CFG", c.configuration);
    ASSERT_TRUE(StartsWith(Whole(AnswerControl("reload", 1)), "OK\n"));
    // Name bans between the address bans: the steps over them are bounded.
    for (int i = 0; i < static_cast<int>(3 * BAN_ROWS_SLICE); ++i) {
      ASSERT_EQ(TakeRunBan(RunBan{false, address(i), 5, "why " + std::to_string(i), ""}), BanResult::kDone);
      for (int glob = 0; glob < i % 7; ++glob) {
        std::string pattern = std::to_string(i * 8 + glob);
        pattern += '*';
        ASSERT_EQ(TakeRunBan(RunBan{true, pattern, 5, "", ""}), BanResult::kDone);
      }
    }
    c.after();
    DropRunBanned();
    EXPECT_EQ(Whole(AnswerControl("bans", 1)), "OK\n" + BansText());
    EXPECT_EQ(Body(AnswerHttp("/bans.json")), BansJson() + "\n");
  }
  EXPECT_EQ(Count(BansText(), ": first"), 1) << "the index finds the first of a pattern kept twice";
  ResetRunBansForTesting();
  banList.Clear();
}

// A name glob the index refuses (every part it could be filed under holds
// 256 already) is not in force, whether a peer, the bans file or the
// configuration gave it: `bans`, /bans.json and /status.json leave it out
// and count only what is in force.
TEST_F(AnswersTest, ANameBanTheIndexRefusedIsNotListedAsInForce) {
  const std::string refused = "*z**z*";
  const struct {
    const char* source;
    std::function<void()> give;
  } cases[] = {
      {"a peer",
       [&] {
         ASSERT_EQ(TakeRunBan(RunBan{true, refused, 5, "peer", "other"}), BanResult::kDone);
         DropRunBanned();
       }},
      {"the configuration", [&] { AddFileNameBan(refused); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    ResetRunBansForTesting();
    ClearFileNameBans();
    // 256 globs needing two 'z's and nothing else: eight wildcards between.
    for (size_t i = 0; i < GlobIndex::MAX_PER_KEY; ++i) {
      std::string between;
      for (int bit = 0; bit < 8; ++bit) between += (i >> bit & 1) != 0 ? '*' : '?';
      AddFileNameBan("*z*" + between + "*z*");
    }
    c.give();
    ASSERT_TRUE(NameBanRefused(refused));
    EXPECT_EQ(Count(Whole(AnswerControl("bans", 1)), refused), 0);
    std::string json = Body(AnswerHttp("/bans.json"));
    EXPECT_EQ(Count(json, JsonString(refused)), 0);
    EXPECT_EQ(Count(json, "\"kind\":\"name\""), static_cast<int>(GlobIndex::MAX_PER_KEY));
    EXPECT_EQ(BanCount(), GlobIndex::MAX_PER_KEY);
    EXPECT_NE(Body(AnswerHttp("/status.json")).find("\"ban_count\":256"), std::string::npos);
  }
  ResetRunBansForTesting();
  ClearFileNameBans();
}

// A reading of the configuration while a bans answer is written leaves
// every ban in force: the answer must carry them all, not stop at the
// line it stood on when the reading came.
TEST_F(AnswersTest, ABansAnswerWrittenAcrossAReadingCarriesEveryBanInForce) {
  ResetRunBansForTesting();
  banList.Clear();
  WriteFile("KALVORN.CFG", "BAN_ADDRESS: 10.8.0.*\n");
  ASSERT_TRUE(StartsWith(Whole(AnswerControl("reload", 1)), "OK\n"));
  const int addresses = static_cast<int>(3 * BAN_ROWS_SLICE);
  for (int i = 0; i < addresses; ++i) {
    ASSERT_EQ(TakeRunBan(RunBan{false, "10.9." + std::to_string(i / 256) + "." + std::to_string(i % 256), 5, "", ""}),
              BanResult::kDone);
  }
  ControlAnswer answer = AnswerControl("bans", 1);
  ASSERT_NE(answer.list, nullptr);
  std::shared_ptr<const ListAnswer> json = AnswerHttp("/bans.json").list;
  ASSERT_NE(json, nullptr);
  ProduceBans();
  ASSERT_FALSE(answer.list->done);
  // The run-time bans are put in force again a slice a pass (32, against
  // 256 lines of an answer), and the list built takes the place of the one
  // in force while the answer stands in it.
  ControlAnswer reload = AnswerControl("reload", 1);
  ProduceBans();
  ASSERT_FALSE(answer.list->done);
  for (int passes = 0; passes < 100000 && ApplyRunBansSlice(); ++passes) {
  }
  EXPECT_TRUE(StartsWith(Whole(reload), "OK\n"));
  Produce(answer.list);
  Produce(json);
  EXPECT_EQ(Count(answer.list->body, "\n"), addresses + 1);
  EXPECT_EQ(answer.list->body, BansText());
  EXPECT_EQ(json->body, BansJson() + "\n");
  ResetRunBansForTesting();
  banList.Clear();
}

}  // namespace
