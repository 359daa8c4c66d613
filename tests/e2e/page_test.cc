// The status page in a real browser (headless Chromium) against the real
// master: what a person would see, hostile server names shown as text.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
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

// Drives Chromium through tests/e2e/browser.py: opens `url` in a window of
// `width` x `height`, runs `steps` (waits, prints, screenshots, signals)
// and returns what the print steps printed, a line each.
Finished Drive(Master& master, const std::string& url, int width, int height, const std::vector<std::string>& steps) {
  std::vector<std::string> args = {std::string(KALVORN_SOURCE_DIR) + "/tests/e2e/browser.py",
                                   CHROMIUM,
                                   master.Folder() + "/profile-driven",
                                   url,
                                   std::to_string(width),
                                   std::to_string(height)};
  args.insert(args.end(), steps.begin(), steps.end());
  return RunProgram("/usr/bin/python3", args, master.Folder(), 180000);
}

// Keeps a screenshot for docs/ when the variable names where.
void KeepShot(const std::string& shot, const char* variable) {
  const char* keep = std::getenv(variable);
  if (keep != nullptr && std::filesystem::exists(shot))
    std::filesystem::copy_file(shot, keep, std::filesystem::copy_options::overwrite_existing);
}

const char* const SUMMARY =
    "print:document.getElementById('summary').className + ': ' + "
    "[...document.querySelectorAll('#summary span')].map(s => s.textContent).join(' | ')";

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

// A stopped master (SIGSTOP: it holds every connection and answers none)
// turns the pill to "not answering" once a request has waited two
// refreshes, and the summary says so in red, at 1280 and on a phone; once
// it runs again the page is live and healthy.
TEST(StatusPage, SaysSoWhenTheMasterStopsAnswering) {
  ASSERT_TRUE(std::filesystem::exists(CHROMIUM)) << "Chromium is missing: scripts/install-deps.sh --test installs it";
  uint16_t httpPort = Master::FreePort();
  Master master("DEFAULT_PORT: {port}\nMASTER_NAME: Stopped master\nMETRICS_PORT: " + std::to_string(httpPort) + "\n",
                {}, Input::DevNull);
  ASSERT_TRUE(WaitServing(master));
  UdpPeer server;
  ASSERT_TRUE(Announce(master, server, "Alpha Arena"));
  std::string pid = std::to_string(master.pid());
  const std::string state = "document.getElementById('state').textContent";
  Finished run = Drive(master, "http://127.0.0.1:" + std::to_string(httpPort) + "/", 1280, 900,
                       {"wait:" + state + " === 'live'", SUMMARY, "stop:" + pid,
                        "wait:" + state + " === 'not answering'", SUMMARY, "shot:" + master.Folder() + "/stopped.png",
                        "size:390:844", "wait:getComputedStyle(document.querySelector('.list')).order === '1'", SUMMARY,
                        "shot:" + master.Folder() + "/stopped-phone.png", "cont:" + pid,
                        "wait:" + state + " === 'live'", "wait:!document.querySelector('#summary.bad')", SUMMARY});
  master.Signal(SIGCONT);  // whatever became of the browser
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_EQ(run.output,
            "\"summary good: Healthy\"\n"
            "\"summary bad: 1 problem | The master is not answering\"\n"
            "\"summary bad: 1 problem | The master is not answering\"\n"
            "\"summary good: Healthy\"\n");
  KeepShot(master.Folder() + "/stopped.png", "KALVORN_SCREENSHOT_STOPPED");
  KeepShot(master.Folder() + "/stopped-phone.png", "KALVORN_SCREENSHOT_STOPPED_PHONE");
}

// The store of a cluster away: named in the summary, in red, with the
// master that verified each server in a column of its own; a UTF-8 name
// shown as the name it is, here and in kalvorn-ctl list; counts on whole
// ticks and sizes in units.
TEST(StatusPage, WarnsOfTheStoreAwayAndShowsNamesAsMeant) {
  ASSERT_TRUE(std::filesystem::exists(CHROMIUM)) << "Chromium is missing: scripts/install-deps.sh --test installs it";
  uint16_t httpPort = Master::FreePort();
  // Nothing listens at the store's port: it is away from the start.
  uint16_t storePort = Master::FreePort();
  Master master("DEFAULT_PORT: {port}\nMASTER_NAME: Cluster master\nMETRICS_PORT: " + std::to_string(httpPort) +
                    "\nCLUSTER_STORE: 127.0.0.1:" + std::to_string(storePort) +
                    "\nCLUSTER_NODE: eu-1\nBAN_ADDRESS: 10.1.*.*\nBAN_ADDRESS: 10.2.*.*\nBAN_NAME: *casino*\n",
                {}, Input::DevNull);
  ASSERT_TRUE(WaitServing(master));
  UdpPeer cafe, plain;
  ASSERT_TRUE(Announce(master, cafe, "Caf\xc3\xa9"));
  ASSERT_TRUE(Announce(master, plain, "Plain"));
  std::string url = "http://127.0.0.1:" + std::to_string(httpPort) + "/";
  const std::string details =
      "print:[...document.querySelectorAll('#servers tbody tr')].map(r => [...r.cells].map(c => c.textContent)"
      ".filter((t, i) => i !== 3 && i !== 4).join(' ')).join(' / ') + (document.querySelector('#servers th.node')"
      ".hidden ? '' : ' (node column)')";
  const std::string units =
      "print:[...document.querySelectorAll('.tick')].every(t => /^[0-9]+$/.test(t.textContent)) + ' ' + "
      "[...document.querySelectorAll('#counters dd')].filter(d => d.previousSibling.textContent === 'receive "
      "buffer bytes').map(d => /^[0-9.]+\u00a0(bytes|KiB|MiB)$/.test(d.textContent))";
  // A store not yet followed is a warning too, whichever way it is on.
  const std::string states =
      "print:['connecting', 'catching up', 'following'].map(s => problems({cluster: {state: s, node: 'eu-1', "
      "nodes: []}}, null).map(p => p.level + ' ' + p.text).join(',')).join(' / ')";
  Finished wide = Drive(master, url + "#filter=", 1280, 900,
                        {"wait:document.querySelector('#summary.bad')", SUMMARY, details, units, states,
                         "shot:" + master.Folder() + "/away.png"});
  EXPECT_EQ(wide.status, 0) << wide.output;
  EXPECT_EQ(wide.output,
            "\"summary bad: 1 problem | Store away: cannot connect: Connection refused\"\n"
            "\"Caf\xc3\xa9 127.0.0.1 " +
                std::to_string(cafe.port()) + " eu-1 / Plain 127.0.0.1 " + std::to_string(plain.port()) +
                " eu-1 (node column)\"\n"
                "\"true true\"\n"
                "\"warn Store connecting / warn Store catching up / \"\n");
  KeepShot(master.Folder() + "/away.png", "KALVORN_SCREENSHOT_AWAY");

  // kalvorn-ctl list lines the columns up by characters, whatever the
  // name's bytes.
  std::string list = RunProgram(KALVORN_CTL_BINARY, {"list"}, master.Folder()).output;
  std::vector<long> columns;
  for (const std::string& name : {std::string("Caf\xc3\xa9 "), std::string("Plain ")}) {
    size_t row = list.find(name);
    ASSERT_NE(row, std::string::npos) << list;
    size_t start = list.rfind('\n', row) + 1;
    std::string head = list.substr(start, list.find("127.0.0.1", row) - start);
    columns.push_back(std::count_if(head.begin(), head.end(), [](char c) { return (c & 0xC0) != 0x80; }));
  }
  EXPECT_EQ(columns[0], columns[1]) << list;
}

// On a phone the first screen is what matters: the summary, the count and
// the list; the facts (the bans a compact list) and the counters follow,
// folded. Every row fits 360 px in two lines, with all its columns.
TEST(StatusPage, OnAPhoneTheListComesFirstAndTheRestIsFolded) {
  ASSERT_TRUE(std::filesystem::exists(CHROMIUM)) << "Chromium is missing: scripts/install-deps.sh --test installs it";
  uint16_t httpPort = Master::FreePort();
  Master master("DEFAULT_PORT: {port}\nMASTER_NAME: Phone master\nMETRICS_PORT: " + std::to_string(httpPort) +
                    "\nCLUSTER_STORE: 127.0.0.1:" + std::to_string(Master::FreePort()) +
                    "\nCLUSTER_NODE: eu-1\nBAN_ADDRESS: 10.1.*.*\nBAN_ADDRESS: 10.2.*.*\nBAN_NAME: *casino*\n",
                {}, Input::DevNull);
  ASSERT_TRUE(WaitServing(master));
  std::vector<std::unique_ptr<UdpPeer>> servers;
  for (const char* name : {"A server with a long name here", "Caf\xc3\xa9 du Nord"}) {
    servers.push_back(std::make_unique<UdpPeer>());
    ASSERT_TRUE(Announce(master, *servers.back(), name)) << name;
  }
  const std::string layout =
      "print:(() => { const top = id => document.getElementById(id).getBoundingClientRect().top;"
      "const order = ['summary', 'servers', 'facts-box', 'counters-box'].sort((a, b) => top(a) - top(b)).join(',');"
      "const rows = [...document.querySelectorAll('#servers tbody tr')];"
      // Lines of a row: cells side by side share one, however aligned.
      "const lines = Math.max(...rows.map(r => [...r.cells].map(c => c.getBoundingClientRect())"
      ".sort((a, b) => a.top - b.top).reduce((l, c) => c.top >= l.bottom - 1 ? {n: l.n + 1, bottom: c.bottom} :"
      " {n: l.n, bottom: Math.max(l.bottom, c.bottom)}, {n: 0, bottom: -1}).n));"
      "const fits = rows.every(r => [...r.cells].every(c => c.getBoundingClientRect().width > 0 &&"
      " c.getBoundingClientRect().right <= innerWidth));"
      "return [order, 'list at ' + (top('servers') < innerHeight ? 'first screen' : top('servers')),"
      "'folded ' + !document.getElementById('facts-box').open + ' ' + !document.getElementById('counters-box').open,"
      "'bans ' + document.querySelectorAll('#bans li').length, 'lines ' + lines, 'fits ' + fits,"
      "'overflow ' + document.body.dataset.overflow].join('; '); })()";
  for (int width : {390, 360}) {
    Finished phone =
        Drive(master, "http://127.0.0.1:" + std::to_string(httpPort) + "/", width, 844,
              {"wait:document.body.dataset.overflow !== undefined", layout, "shot:" + master.Folder() + "/phone.png"});
    EXPECT_EQ(phone.status, 0) << phone.output;
    EXPECT_EQ(phone.output,
              "\"summary,servers,facts-box,counters-box; list at first screen; folded true true; bans 3; lines 2; "
              "fits true; overflow 0\"\n")
        << width << " px";
    if (width == 390) KeepShot(master.Folder() + "/phone.png", "KALVORN_SCREENSHOT_PHONE_AWAY");
  }
}

}  // namespace
