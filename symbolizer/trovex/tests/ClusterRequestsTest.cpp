#include <gtest/gtest.h>

#include <functional>

#include "RecordedClientTest.h"
#include "TvqCluster.h"

// Shapes of the cluster, task, shutdown and health-report requests that one set of values per
// row cannot show: paths by which parts are set, lists of one empty text, values kept whole.
namespace trovex {
namespace {

using namespace std::chrono_literals;
using tvqapi::API;
using tvqapi::Response;

class ClusterRequestsTest : public testing::RecordedClientTest {};

struct Shape {
  const char* name;
  std::function<Result<Response>(const API&)> call;
  std::string path;
  std::string query;
  std::vector<std::string> parts;
};

TEST_F(ClusterRequestsTest, PathsFollowWhichPartsAreSet) {
  const Shape cases[] = {
      {"state bare", [](const API& a) { return a.Cluster->State(); }, "/_cluster/state", "", {}},
      {"state metric", [](const API& a) { return a.Cluster->State(a.Cluster->State.WithMetric({"m"})); }, "/_cluster/state/m", "",
       {"metric=m"}},
      // Only the indices set: they stand where the metrics would, as the request type is given.
      {"state index", [](const API& a) { return a.Cluster->State(a.Cluster->State.WithIndex({"i"})); }, "/_cluster/state/i", "",
       {"index=i"}},
      {"state both recorded in path order",
       [](const API& a) { return a.Cluster->State(a.Cluster->State.WithIndex({"i"}), a.Cluster->State.WithMetric({"m"})); },
       "/_cluster/state/m/i", "", {"metric=m", "index=i"}},
      {"state one empty metric", [](const API& a) { return a.Cluster->State(a.Cluster->State.WithMetric({""})); },
       "/_cluster/state/", "", {"metric="}},
      {"state metadata version 0",
       [](const API& a) { return a.Cluster->State(a.Cluster->State.WithWaitForMetadataVersion(0), a.Cluster->State.WithWaitForTimeout(30s)); },
       "/_cluster/state", "wait_for_metadata_version=0&wait_for_timeout=30000ms", {}},
      {"stats none", [](const API& a) { return a.Cluster->Stats(); }, "/_cluster/stats", "", {}},
      {"stats two nodes", [](const API& a) { return a.Cluster->Stats(a.Cluster->Stats.WithNodeID({"a", "b"})); },
       "/_cluster/stats/nodes/a,b", "", {}},
      {"stats one empty node", [](const API& a) { return a.Cluster->Stats(a.Cluster->Stats.WithNodeID({""})); },
       "/_cluster/stats/nodes/", "", {}},
      {"info one empty target passes", [](const API& a) { return a.Cluster->Info({""}); }, "/_info/", "", {"target="}},
      {"voting exclusions keep commas in one value",
       [](const API& a) {
         return a.Cluster->PostVotingConfigExclusions(a.Cluster->PostVotingConfigExclusions.WithNodeIds("n1,n2"),
                                                      a.Cluster->PostVotingConfigExclusions.WithNodeNames(""));
       },
       "/_cluster/voting_config_exclusions", "node_ids=n1%2Cn2", {}},
      {"settings durations",
       [](const API& a) {
         return a.Cluster->GetSettings(a.Cluster->GetSettings.WithMasterTimeout(30s), a.Cluster->GetSettings.WithTimeout(500us),
                                       a.Cluster->GetSettings.WithFlatSettings(false));
       },
       "/_cluster/settings", "flat_settings=false&master_timeout=30000ms&timeout=500000nanos", {}},
      {"component template empty name", [](const API& a) { return a.Cluster->DeleteComponentTemplate(""); }, "/_component_template/",
       "", {"name="}},
      {"tasks get empty id", [](const API& a) { return a.Tasks->Get(""); }, "/_tasks/", "", {"task_id="}},
      {"tasks cancel with id", [](const API& a) { return a.Tasks->Cancel(a.Tasks->Cancel.WithTaskID("n:1")); }, "/_tasks/n:1/_cancel",
       "", {"task_id=n:1"}},
      {"shutdown delete empty node", [](const API& a) { return a.ShutdownDeleteNode(""); }, "/_nodes//shutdown", "", {"node_id="}},
      {"shutdown get without node", [](const API& a) { return a.ShutdownGetNode(); }, "/_nodes/shutdown", "", {}},
      {"health report size -1", [](const API& a) { return a.HealthReport(a.HealthReport.WithSize(-1)); }, "/_health_report",
       "size=-1", {}},
      {"health report feature", [](const API& a) { return a.HealthReport(a.HealthReport.WithFeature("disk"), a.HealthReport.WithSize(0)); },
       "/_health_report/disk", "size=0", {"feature=disk"}},
  };
  for (const auto& c : cases) {
    server_->ClearRequests();
    instrumentation_->events.clear();
    auto result = c.call(Api());
    ASSERT_TRUE(result.ok()) << c.name << ": " << result.error().Message();
    auto requests = server_->Requests();
    ASSERT_EQ(requests.size(), 1u) << c.name;
    EXPECT_EQ(requests[0].rawPath, c.path) << c.name;
    EXPECT_EQ(requests[0].rawQuery, c.query) << c.name;
    EXPECT_EQ(instrumentation_->PathParts(), c.parts) << c.name;
  }
}

TEST_F(ClusterRequestsTest, StatsTargetCarriesNoSchemeUntilTheTransportPicksANode) {
  ASSERT_TRUE(Api().Cluster->Stats(Api().Cluster->Stats.WithNodeID({"a"})).ok());
  EXPECT_EQ(instrumentation_->schemeBeforeRequest, "");
  ASSERT_TRUE(Api().Cluster->Health().ok());
  EXPECT_EQ(instrumentation_->schemeBeforeRequest, "http");
}

}  // namespace
}  // namespace trovex
