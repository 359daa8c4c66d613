/*
 * Appends one gauge in the Prometheus text format, its HELP and TYPE lines ahead of the samples,
 * with the counts taken from ClusterMasters() at the time of the call.
 */
#include "reports/cluster_masters.h"

#include "cluster/cluster.h"
#include "reports/text_format.h"

void AppendMastersMetric(std::string& out) {
  AppendFormat(out,
               "# HELP kalvorn_cluster_masters The other masters this one hears of through the store, by state: "
               "live, silent (3 beats missed), gone (no beat for TIMEOUT), left (said it quit).\n");
  AppendFormat(out, "# TYPE kalvorn_cluster_masters gauge\n");
  const MasterHealth& health = ClusterMasters();
  // A state absent from this list gets no line, so a new MasterState has to be added here.
  for (MasterState state : {MasterState::kLive, MasterState::kSilent, MasterState::kGone, MasterState::kLeft}) {
    AppendFormat(out, "kalvorn_cluster_masters{state=\"%s\"} %zu\n", MasterStateText(state), health.Count(state));
  }
}
