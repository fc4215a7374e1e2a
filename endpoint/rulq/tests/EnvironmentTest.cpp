#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "Environment.h"
#include "Event.h"
#include "EventSchema.h"
#include "Log.h"
#include "support/LogCapture.h"
#include "support/DebugLog.h"
#include "support/Schema.h"

namespace {

using namespace RulqLib;

using RulqTest::Schema;

std::shared_ptr<const EventRecord> Record(const Event& event) {
  std::shared_ptr<EventRecord> record;
  EXPECT_EQ(event.BuildEventRecord(record, false), StatusCode::Success);
  return record;
}

std::shared_ptr<const EventRecord> BashEvent() {
  auto event = MakeProcessEvent(false);
  event->SetProcessName("bash");
  event->SetArgs(TextList{"-c", "ls"});
  event->SetPid(42);
  event->SetOpcode(5);
  return Record(*event);
}

std::shared_ptr<const EventRecord> FileEventAt(const std::string& path) {
  auto event = MakeFileEvent(false);
  event->SetFilePath(FileSystemPath(path));
  return Record(*event);
}

std::shared_ptr<const EventRecord> ConnectionTo(uint32_t port) {
  auto event = MakeNetworkEvent(false);
  event->SetDestinationPort(port);
  return Record(*event);
}

std::vector<std::string> Ids(const std::vector<QueryMatch>& matches) {
  std::vector<std::string> ids;
  for (const QueryMatch& match : matches) ids.push_back(match.ruleId);
  return ids;
}

TEST(EventRecordTest, ProcessFacts) {
  const auto record = BashEvent();
  EXPECT_EQ(record->kindMask, uint64_t{1} << 4);
  EXPECT_EQ(record->pid, 42u);
  EXPECT_EQ(record->lifecycle, ProcessLifecycle::Executed);
  EXPECT_EQ(record->root.GetType(), DataElement::List);
  EXPECT_EQ(FileEventAt("/x")->lifecycle, ProcessLifecycle::Other);
  EXPECT_EQ(FileEventAt("/x")->kindMask, uint64_t{1} << 2);
}

// Rule text in, match records out, on events made by the event classes.
TEST(EnvironmentTest, MatchesFromRuleText) {
  Environment environment(Schema());
  const std::vector<std::pair<const char*, const char*>> rules = {
      {"name", "process where process.name == \"bash\""},
      {"args", "process where process.args == \"-c\""},
      {"no-x", "process where process.args != \"-x\""},
      {"any", "any where true"},
      {"null", "process where null"},
      {"missing", "process where process.parent.name == \"init\""},
      {"not-missing", "process where process.parent.name != \"init\""},
      {"file", "file where file.path like \"/tmp/*\""},
      {"port", "network where destination.port in (22, 80, 443)"},
      {"signed", "process where process.pid > -1 and process.pid - 50 < 0"},
      {"regex", "process where process.name regex \"ba.*\""},
      {"caseless", "process where process.name like~ \"BASH\""},
      {"dup", "process where process.pid == 42"},
      {"dup", "any where process.pid == 42"},
      {"kind", "file where process.pid == 42"},
  };
  for (const auto& [id, text] : rules) ASSERT_EQ(environment.AddRule(text, id), StatusCode::Success) << text;

  std::vector<QueryMatch> matches{QueryMatch{"stale", {}}};
  const auto bash = BashEvent();
  environment.IngestEvent(bash, matches);
  EXPECT_EQ(Ids(matches), (std::vector<std::string>{"name", "args", "no-x", "any", "not-missing",
                                                    "signed", "regex", "caseless", "dup", "dup"}));
  ASSERT_FALSE(matches.empty());
  ASSERT_EQ(matches[0].events.size(), 1u);
  EXPECT_EQ(matches[0].events[0].event, bash);
  EXPECT_EQ(matches[0].events[0].termIndex, 0u);

  environment.IngestEvent(FileEventAt("/tmp/a"), matches);
  EXPECT_EQ(Ids(matches), (std::vector<std::string>{"any", "file"}));
  environment.IngestEvent(FileEventAt("/etc/a"), matches);
  EXPECT_EQ(Ids(matches), (std::vector<std::string>{"any"}));
  environment.IngestEvent(ConnectionTo(443), matches);
  EXPECT_EQ(Ids(matches), (std::vector<std::string>{"any", "port"}));
  environment.IngestEvent(ConnectionTo(8080), matches);
  EXPECT_EQ(Ids(matches), (std::vector<std::string>{"any"}));
  EXPECT_EQ(environment.Stats().count, 5u);
}

TEST(EnvironmentTest, RefusedRulesLeaveNoTrace) {
  Environment environment(Schema());
  ASSERT_EQ(environment.AddRule("process where true", "kept"), StatusCode::Success);
  const uint64_t bytes = environment.RootTracker().bytes;
  const int64_t blocks = environment.RootTracker().allocations;
  EXPECT_GT(bytes, 0u);
  EXPECT_EQ(environment.Rules()[0].baseline, environment.Rules()[0].tracker->bytes);
  struct Case {
    const char* text;
    StatusCode status;
  };
  for (const Case& c : std::vector<Case>{
           {"process where", StatusCode::FailedToParseRulqSource},
           {"process where process.nope == 1", StatusCode::SemanticErrorInRulqSource},
           {"process where process.args[70000] == \"a\"", StatusCode::RulqCompilationFailed},
           {"sequence [process where true] [process where process.args[70000] == \"a\"]",
            StatusCode::RulqCompilationFailed},
       }) {
    EXPECT_EQ(environment.AddRule(c.text, "refused"), c.status) << c.text;
    EXPECT_EQ(environment.Rules().size(), 1u);
    EXPECT_EQ(environment.RootTracker().bytes, bytes) << c.text;
    EXPECT_EQ(environment.RootTracker().allocations, blocks) << c.text;
  }
}

// A schema that disagrees with the trees makes the machine meet a string where it expects an
// array: that rule fails on the event, the others still run.
TEST(EnvironmentTest, FailingRuleIsSkipped) {
  EventSchema schema = Schema();
  auto& process = schema.eventTypes.at("process").eventFields;
  process = Types::TypeInfo::Clone(process);
  auto& inner = (*process.fields)["process"];
  inner = Types::TypeInfo::Clone(inner);
  (*inner.fields)["name"] = Types::TypeInfo::MakeArray(
      Types::TypeInfo::MakePrimitive(Types::PrimitiveTypeInfo::String));
  Environment environment(schema);
  ASSERT_EQ(environment.AddRule("any where true", "before"), StatusCode::Success);
  ASSERT_EQ(environment.AddRule("process where process.name == \"bash\"", "broken"), StatusCode::Success);
  ASSERT_EQ(environment.AddRule("process where process.pid == 42", "after"), StatusCode::Success);
  const auto event = BashEvent();
  LogCapture log({LogTrace});
  std::vector<QueryMatch> matches;
  environment.IngestEvent(event, matches);
  EXPECT_EQ(Ids(matches), (std::vector<std::string>{"before", "after"}));
  EXPECT_EQ(log.Count("Failed to ingest event for rule id: broken, error: Unexpected failure (-37)"), 1u);
}

TEST(EnvironmentTest, TimingReportOnCallsOneAnd4097) {
  Environment environment(Schema());
  std::vector<QueryMatch> matches;
  const auto event = FileEventAt("/x");
  RulqTest::DebugLog log;
  for (int i = 0; i < 4097; ++i) environment.IngestEvent(event, matches);
  EXPECT_TRUE(matches.empty());
  std::vector<std::string> reports;
  for (const std::string& line : log.Lines())
    if (line.find("Rulq timing information") != std::string::npos) reports.push_back(line);
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_NE(reports[0].find("avg=0.000000, count=0,"), std::string::npos) << reports[0];
  EXPECT_NE(reports[1].find("count=4096,"), std::string::npos) << reports[1];
}

// Each rule is charged only for the events it ran on; the list keeps rule order.
TEST(EnvironmentTest, RuleTimesAreChargedToTheRulesThatRan) {
  Environment environment(Schema());
  ASSERT_EQ(environment.AddRule("file where file.path like \"/tmp/*\"", "files"), StatusCode::Success);
  ASSERT_EQ(environment.AddRule("process where process.pid == 42", "processes"), StatusCode::Success);
  ASSERT_EQ(environment.AddRule("sequence [file where true] [file where true]", "pairs"),
            StatusCode::Success);
  std::vector<QueryMatch> matches;
  const auto event = FileEventAt("/tmp/x");
  for (int i = 0; i < 200; ++i) environment.IngestEvent(event, matches);
  std::vector<RuleTime> times{{"earlier", 7}};
  environment.GetRuleTimes(times);
  ASSERT_EQ(times.size(), 4u);
  EXPECT_EQ(times[0].ruleId, "earlier");
  EXPECT_EQ(times[0].evaluationNs, 7u);
  EXPECT_EQ(times[1].ruleId, "files");
  EXPECT_GT(times[1].evaluationNs, 0u);
  EXPECT_EQ(times[2].ruleId, "processes");
  EXPECT_EQ(times[2].evaluationNs, 0u);
  EXPECT_EQ(times[3].ruleId, "pairs");
  EXPECT_GT(times[3].evaluationNs, 0u);
}

// An unsigned field against negative constants: compared by value, never by the bits.
TEST(EnvironmentTest, SignsCompareByValue) {
  Environment environment(Schema());
  const std::vector<std::pair<const char*, const char*>> rules = {
      {"equal", "process where process.pid == -1"},
      {"set", "process where process.pid in (-1, 5, 6)"},
      {"greater", "process where process.pid > -1"},
  };
  for (const auto& [id, text] : rules) ASSERT_EQ(environment.AddRule(text, id), StatusCode::Success) << text;
  auto record = std::make_shared<EventRecord>();
  DataElementList process;
  process.AddUnsigned("pid", UINT64_MAX);
  DataElementList root;
  root.AddList("process", process);
  record->root = DataElement::FromList(std::move(root));
  record->kindMask = Schema().eventTypes.at("process").mask;
  std::vector<QueryMatch> matches;
  environment.IngestEvent(record, matches);
  EXPECT_EQ(Ids(matches), (std::vector<std::string>{"greater"}));
}

}  // namespace
