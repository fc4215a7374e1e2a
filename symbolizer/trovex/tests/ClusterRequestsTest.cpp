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

TEST_F(ClusterRequestsTest, PathsFollowWhichPartsAreSet) {
  const std::vector<testing::PathShape> cases = {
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
      {"metering archive version 0", [](const API& a) { return a.Nodes->ClearRepositoriesMeteringArchive(0, {"a", "b"}); },
       "/_nodes/a,b/_repositories_metering/0", "", {"node_id=a,b", "max_archive_version=0"}},
      {"metering archive version -1", [](const API& a) { return a.Nodes->ClearRepositoriesMeteringArchive(-1, {"a"}); },
       "/_nodes/a/_repositories_metering/-1", "", {"node_id=a", "max_archive_version=-1"}},
      {"metering info one empty node", [](const API& a) { return a.Nodes->GetRepositoriesMeteringInfo({""}); },
       "/_nodes//_repositories_metering", "", {"node_id="}},
      {"nodes info metric only", [](const API& a) { return a.Nodes->Info(a.Nodes->Info.WithMetric({"x"})); }, "/_nodes/x", "",
       {"metric=x"}},
      {"nodes usage metric only", [](const API& a) { return a.Nodes->Usage(a.Nodes->Usage.WithMetric({"x"})); }, "/_nodes/usage/x",
       "", {"metric=x"}},
      {"hot threads durations", [](const API& a) {
         return a.Nodes->HotThreads(a.Nodes->HotThreads.WithInterval(2s), a.Nodes->HotThreads.WithTimeout(300us),
                                    a.Nodes->HotThreads.WithDocumentType("cpu"));
       },
       "/_nodes/hot_threads", "interval=2000ms&timeout=300000nanos&type=cpu", {}},
      {"cat transforms from 0 size -1",
       [](const API& a) { return a.Cat->Transforms(a.Cat->Transforms.WithFrom(0), a.Cat->Transforms.WithSize(-1)); },
       "/_cat/transforms", "from=0&size=-1", {}},
      {"cat fielddata in path and query", [](const API& a) { return a.Cat->Fielddata(a.Cat->Fielddata.WithFields({"a", "b"})); },
       "/_cat/fielddata/a,b", "fields=a%2Cb", {"fields=a,b"}},
      {"cat recovery one empty index", [](const API& a) { return a.Cat->Recovery(a.Cat->Recovery.WithIndex({""})); },
       "/_cat/recovery/", "index=", {"index="}},
      {"cat help at the group root", [](const API& a) { return a.Cat->Help(); }, "/_cat", "", {}},
      {"cat snapshots one empty repository", [](const API& a) { return a.Cat->Snapshots(a.Cat->Snapshots.WithRepository({""})); },
       "/_cat/snapshots/", "", {"repository="}},
  };
  ExpectShapes(cases);
}

// Every combination of the three optional lists, parts recorded in path order.
TEST_F(ClusterRequestsTest, NodesStatsShapes) {
  struct Set {
    bool node, metric, indexMetric;
  };
  auto call = [](Set set) {
    return [set](const API& a) {
      const auto& f = a.Nodes->Stats;
      auto some = [](bool on, const char* value) { return on ? std::vector<std::string>{value} : std::vector<std::string>{}; };
      return f(f.WithNodeID(some(set.node, "n")), f.WithMetric(some(set.metric, "m")), f.WithIndexMetric(some(set.indexMetric, "x")));
    };
  };
  ExpectShapes({
      {"none", call({false, false, false}), "/_nodes/stats", "", {}},
      {"node", call({true, false, false}), "/_nodes/n/stats", "", {"node_id=n"}},
      {"metric", call({false, true, false}), "/_nodes/stats/m", "", {"metric=m"}},
      {"node metric", call({true, true, false}), "/_nodes/n/stats/m", "", {"node_id=n", "metric=m"}},
      {"index metric", call({false, false, true}), "/_nodes/stats/x", "", {"index_metric=x"}},
      {"node index metric", call({true, false, true}), "/_nodes/n/stats/x", "", {"node_id=n", "index_metric=x"}},
      {"metric index metric", call({false, true, true}), "/_nodes/stats/m/x", "", {"metric=m", "index_metric=x"}},
      {"all three", call({true, true, true}), "/_nodes/n/stats/m/x", "", {"node_id=n", "metric=m", "index_metric=x"}},
  });
}

TEST_F(ClusterRequestsTest, MeteringArchiveChecksNodesBeforeTheVersion) {
  auto result = Api().Nodes->ClearRepositoriesMeteringArchive(std::nullopt, {});
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().Message(), "node_id is required and cannot be nil or empty");
  EXPECT_TRUE(server_->Requests().empty());
}

TEST_F(ClusterRequestsTest, StatsTargetCarriesNoSchemeUntilTheTransportPicksANode) {
  ASSERT_TRUE(Api().Cluster->Stats(Api().Cluster->Stats.WithNodeID({"a"})).ok());
  EXPECT_EQ(instrumentation_->schemeBeforeRequest, "");
  ASSERT_TRUE(Api().Cluster->Health().ok());
  EXPECT_EQ(instrumentation_->schemeBeforeRequest, "http");
}

}  // namespace
}  // namespace trovex
