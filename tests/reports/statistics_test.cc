#include "reports/statistics.h"

#include <gtest/gtest.h>

#include "config/settings.h"
#include "fakes/fakes.h"
#include "protocol/stats.h"
#include "reports/history.h"
#include "reports/listener_state.h"
#include "reports/listing.h"

namespace {

class StatisticsTest : public MasterTest {};

// A plain substring search, so the text looked for must carry its own boundaries: the newline in
// front ties a metric to the start of a line, and the one behind keeps 7 from matching 70.
bool Has(const std::string& text, const std::string& what) { return text.find(what) != std::string::npos; }

// A counter is in every view, whether or not its setting is on; a zero is
// a fact too.
TEST_F(StatisticsTest, TheNetworkLimitCounterIsInEveryView) {
  ASSERT_EQ(Settings.networkLimit, 0);
  EXPECT_TRUE(Has(MetricsText(), "\nkalvorn_network_limit_refusals_total 0\n"));
  EXPECT_TRUE(Has(MetricsText(), "\nkalvorn_http_connections_evicted_total 0\n"));
  SampleHistoryIfDue(platform::Ticks());
  stats.droppedNetworkLimit = 7;
  stats.droppedBanned = 3;
  std::string text = StatisticsText();
  EXPECT_TRUE(Has(text, "Dropped: 3 banned,")) << text;
  EXPECT_TRUE(Has(text, " 7 too many from one network\n")) << text;
  EXPECT_TRUE(Has(StatisticsJson(), "\"unsolicited\":0,\"too_many_from_one_network\":7}")) << StatisticsJson();
  EXPECT_TRUE(Has(StatusJson(), "\"too_many_from_one_network\":7}"));
  EXPECT_TRUE(Has(MetricsText(), "\nkalvorn_network_limit_refusals_total 7\n"));
  // The HTTP listener's counters, which were once in /metrics alone.
  httpListener.evicted = 4;
  httpListener.cut = 2;
  EXPECT_TRUE(Has(StatisticsText(), "\nHTTP: 4 connections evicted, 2 answers cut\n")) << StatisticsText();
  EXPECT_TRUE(Has(StatisticsJson(), "\"http\":{\"connections_evicted\":4,\"answers_cut\":2}")) << StatisticsJson();
  EXPECT_TRUE(Has(StatusJson(), "\"http\":{\"connections_evicted\":4,\"answers_cut\":2}"));
  EXPECT_TRUE(Has(MetricsText(), "\nkalvorn_http_connections_evicted_total 4\n"));
  EXPECT_TRUE(Has(MetricsText(), "\nkalvorn_http_answers_cut_total 2\n"));
  clock.Advance(HISTORY_SAMPLE_MS);
  ASSERT_TRUE(SampleHistoryIfDue(platform::Ticks()));
  std::string history = HistoryJson();
  char dropped[64];
  std::snprintf(dropped, sizeof dropped, "\"dropped\":%.1f", 10.0 * 1000 / HISTORY_SAMPLE_MS);
  EXPECT_TRUE(Has(history, dropped)) << history;
}

// What each metric's HELP says it counts.
TEST_F(StatisticsTest, HelpTextsSayWhatTheyCount) {
  std::string metrics = MetricsText();
  const char* const helps[] = {
      "# HELP kalvorn_packets_sent_total Datagrams sent: list packets and challenges.\n",
      "# HELP kalvorn_sent_bytes_total Bytes of datagrams sent: list packets and challenges.\n",
      "# HELP kalvorn_silent_queries_total Datagrams of type 7 received, which the master drops without a word.\n",
  };
  for (const char* help : helps) EXPECT_TRUE(Has(metrics, help)) << help;
}

}  // namespace
