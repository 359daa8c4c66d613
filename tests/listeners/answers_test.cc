// What the control socket and the HTTP listener answer, without a socket:
// every command and every path, with its status, headers and body.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "fakes/fakes.h"
#include "listeners/control_server.h"
#include "listeners/http_server.h"
#include "registry/server_list.h"
#include "version.h"

namespace {

class AnswersTest : public MasterTest {
 protected:
  void SetUp() override {
    MasterTest::SetUp();
    ListServers(2, 27960, "srv");
  }
};

bool StartsWith(const std::string& text, const std::string& start) { return text.rfind(start, 0) == 0; }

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
      {"\x01\x7f",
       "ERROR\nUnknown command '?"
       "?'.\n",
       ""},
  };
  for (const Case& c : cases) {
    std::string answer = AnswerControl(c.request, 42);
    EXPECT_TRUE(StartsWith(answer, c.start)) << c.request << " gave " << answer;
    EXPECT_NE(answer.find(c.contains), std::string::npos) << c.request << " gave " << answer;
  }
  EXPECT_NE(LogText().find("Control command 'status' from uid 42\n"), std::string::npos);
  EXPECT_NE(AnswerControl("status", 1).find(std::string("version: ") + KALVORN_VERSION + "\n"), std::string::npos);

  // A reload answers with the lines the reading logged.
  WriteFile("KALVORN.CFG", "SERVER_LIMIT: 9\n");
  std::string reload = AnswerControl("reload", 42);
  EXPECT_TRUE(StartsWith(reload, "OK\n")) << reload;
  EXPECT_NE(reload.find("MaxServers from single IP set to 9.\n"), std::string::npos) << reload;

  EXPECT_EQ(AnswerControl("clear", 42), "OK\nCleared 2 servers.\n");
  EXPECT_EQ(gameList.Count(), 0);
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
    ASSERT_NE(answer.body, nullptr) << c.path;
    EXPECT_TRUE(StartsWith(*answer.body, c.start)) << c.path << " gave " << answer.body->substr(0, 80);
  }
  EXPECT_NE(AnswerHttp("/metrics").body->find("\nkalvorn_servers_listed 2\n"), std::string::npos);
  // The page's files arrive whole: each ends as its file does.
  EXPECT_TRUE(AnswerHttp("/").body->ends_with("</html>\n"));
  EXPECT_TRUE(AnswerHttp("/app.js").body->ends_with("});\n"));
  // Two answers that carry the list share one copy of it.
  EXPECT_EQ(AnswerHttp("/servers.json").body, AnswerHttp("/servers.json").body);
}

}  // namespace
