// The status page in a real browser (headless Chromium) against the real
// master: what a person would see, hostile server names shown as text.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "e2e/harness.h"

namespace {

const char* const CHROMIUM = "/usr/bin/chromium";

// The page after its scripts ran (and fetched), as Chromium serialises it.
Finished Browse(const std::string& folder, const std::string& url, const std::vector<std::string>& extra) {
  std::vector<std::string> args = {"--headless",
                                   "--no-sandbox",
                                   "--disable-gpu",
                                   "--disable-quic",
                                   "--no-first-run",
                                   "--disable-background-networking",
                                   "--disable-component-update",
                                   "--disable-sync",
                                   "--hide-scrollbars",
                                   "--user-data-dir=" + folder + "/profile",
                                   "--virtual-time-budget=8000"};
  args.insert(args.end(), extra.begin(), extra.end());
  args.push_back(url);
  return RunProgram(CHROMIUM, args, folder, 60000);
}

std::string Body(const std::string& dom) {
  size_t from = dom.find("<tbody>");
  size_t to = dom.find("</tbody>");
  return from == std::string::npos || to == std::string::npos ? "" : dom.substr(from, to - from);
}

TEST(StatusPage, ShowsTheMasterItsListAndChartsInABrowser) {
  ASSERT_TRUE(std::filesystem::exists(CHROMIUM)) << "Chromium is missing: scripts/install-deps.sh --test installs it";
  uint16_t httpPort = Master::FreePort();
  Master master("DEFAULT_PORT: {port}\nMASTER_NAME: Page master\nMOTD_STRING: Welcome, and play fair.\nMETRICS_PORT: " +
                    std::to_string(httpPort) + "\n",
                {}, Input::DevNull);
  ASSERT_TRUE(WaitServing(master));
  std::vector<std::unique_ptr<UdpPeer>> servers;
  for (const char* name :
       {"Alpha Arena", "Bravo Base", "<img src=x onerror=alert(1)>", "</script><script>alert(1)</script>"}) {
    servers.push_back(std::make_unique<UdpPeer>());
    ASSERT_TRUE(Announce(master, *servers.back(), name)) << name;
  }
  std::string url = "http://127.0.0.1:" + std::to_string(httpPort) + "/";
  // The page's own request is the first for the list, so it is built now.

  Finished page = Browse(master.Folder(), url, {"--dump-dom"});
  ASSERT_EQ(page.status, 0) << page.output;
  const std::string& dom = page.output;
  EXPECT_NE(dom.find("<h1 id=\"name\">Page master</h1>"), std::string::npos) << dom;
  EXPECT_NE(dom.find("Welcome, and play fair."), std::string::npos);
  EXPECT_NE(dom.find("class=\"state live\">live<"), std::string::npos);
  EXPECT_NE(dom.find(">" + std::to_string(master.port()) + "<"), std::string::npos) << "the UDP port";
  // Every server in the table, the hostile names as text (cut at 31
  // characters by the protocol) and no element or script of theirs.
  std::string rows = Body(dom);
  EXPECT_EQ(Count(rows, "<tr>"), 4) << rows;
  EXPECT_NE(rows.find(">Alpha Arena<"), std::string::npos);
  EXPECT_NE(rows.find(">&lt;img src=x onerror=alert(1)&gt;<"), std::string::npos) << rows;
  EXPECT_NE(rows.find(">&lt;/script&gt;&lt;script&gt;alert(1)&lt;/scri<"), std::string::npos) << rows;
  EXPECT_EQ(Count(dom, "<img"), 0);
  EXPECT_EQ(Count(dom, "<script"), 1);
  // The counters of s, grouped, and both charts drawn.
  for (const char* group : {">Servers<", ">Received<", ">Dropped<", ">Sent<", ">Lost<"}) {
    EXPECT_NE(dom.find(group), std::string::npos) << group;
  }
  EXPECT_TRUE(std::regex_search(dom, std::regex("<polygon points=\"[0-9., ]+\" class=\"area listed\"")));
  EXPECT_TRUE(std::regex_search(dom, std::regex("<polygon points=\"[0-9., ]+\" class=\"area received\"")));
  EXPECT_TRUE(std::regex_search(dom, std::regex("<polygon points=\"[0-9., ]+\" class=\"area dropped\"")));
  // Axes with their time and unit; times in the table as how long ago, the
  // moment itself on hover.
  for (const char* text : {">-60 min<", ">now<", ">servers<", ">datagrams / s<"}) {
    EXPECT_NE(dom.find(text), std::string::npos) << text;
  }
  EXPECT_TRUE(std::regex_search(rows, std::regex("<td title=\"[^\"]+\">[0-9]+ s ago</td>"))) << rows;

  // The filter narrows the table as the operator types (here from the
  // address, as a bookmark keeps it).
  Finished filtered = Browse(master.Folder(), url + "#filter=arena", {"--dump-dom"});
  std::string some = Body(filtered.output);
  EXPECT_EQ(Count(some, "<tr>"), 1) << some;
  EXPECT_NE(some.find(">Alpha Arena<"), std::string::npos);
  EXPECT_NE(filtered.output.find("<span id=\"count\">1 of 4</span>"), std::string::npos);

  // A picture of it, as a person would see it.
  std::string shot = master.Folder() + "/page.png";
  Finished picture = Browse(master.Folder(), url, {"--screenshot=" + shot, "--window-size=1280,1100"});
  EXPECT_GT(std::filesystem::exists(shot) ? std::filesystem::file_size(shot) : 0, 10000u) << picture.output;
  if (const char* keep = std::getenv("KALVORN_SCREENSHOT"))
    std::filesystem::copy_file(shot, keep, std::filesystem::copy_options::overwrite_existing);
}

// On a phone, at night, and before any server came: the page fits the
// screen, follows the system's dark theme and says what fills the list.
TEST(StatusPage, FitsAPhoneFollowsTheDarkThemeAndExplainsAnEmptyList) {
  ASSERT_TRUE(std::filesystem::exists(CHROMIUM)) << "Chromium is missing: scripts/install-deps.sh --test installs it";
  uint16_t httpPort = Master::FreePort();
  Master master(
      "DEFAULT_PORT: {port}\nMASTER_NAME: A rather long master name\nMETRICS_PORT: " + std::to_string(httpPort) + "\n",
      {}, Input::DevNull);
  ASSERT_TRUE(WaitServing(master));
  std::string url = "http://127.0.0.1:" + std::to_string(httpPort) + "/";

  Finished empty = Browse(master.Folder(), url, {"--dump-dom", "--window-size=1280,900"});
  EXPECT_NE(Body(empty.output)
                .find("No game servers are listed yet. A server appears here once it sends a heartbeat "
                      "to UDP port " +
                      std::to_string(master.port())),
            std::string::npos)
      << Body(empty.output);
  EXPECT_NE(empty.output.find("data-background=\"rgb(244, 246, 250)\""), std::string::npos) << "light by default";

  UdpPeer server;
  ASSERT_TRUE(Announce(master, server, "A server with a long name here"));
  for (int width : {390, 360}) {
    Finished phone = Browse(master.Folder(), url, {"--dump-dom", "--window-size=" + std::to_string(width) + ",844"});
    EXPECT_NE(phone.output.find("data-overflow=\"0\""), std::string::npos)
        << width << " px: the page is wider than the window: " << phone.output.substr(0, 300);
  }
  Finished dark =
      Browse(master.Folder(), url, {"--dump-dom", "--force-dark-mode", "--blink-settings=preferredColorScheme=0"});
  EXPECT_NE(dark.output.find("data-background=\"rgb(14, 18, 26)\""), std::string::npos) << "the dark theme applies";

  // Pictures for docs/, when asked for.
  const std::pair<const char*, std::vector<std::string>> shots[] = {
      {"KALVORN_SCREENSHOT_PHONE", {"--window-size=390,844"}},
      {"KALVORN_SCREENSHOT_DARK",
       {"--window-size=1280,1000", "--force-dark-mode", "--blink-settings=preferredColorScheme=0"}},
  };
  for (const auto& [variable, options] : shots) {
    const char* keep = std::getenv(variable);
    if (keep == nullptr) continue;
    std::vector<std::string> args = options;
    args.push_back("--screenshot=" + master.Folder() + "/shot.png");
    Browse(master.Folder(), url, args);
    std::filesystem::copy_file(master.Folder() + "/shot.png", keep, std::filesystem::copy_options::overwrite_existing);
  }
}

}  // namespace
