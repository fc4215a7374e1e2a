#include <gtest/gtest.h>

#include <google/protobuf/unknown_field_set.h>

#include <future>

#include "ClientFixture.h"
#include "Pprof.h"

namespace agent {
namespace {

proto::ActionRequest Request(const std::string& id, int type, int level = 0, const std::string& unitId = "",
                             const std::string& params = "") {
  proto::ActionRequest r;
  r.set_id(id);
  r.set_name(id);
  r.set_type(static_cast<proto::ActionRequest::Type>(type));
  r.set_level(static_cast<proto::ActionRequest::Level>(level));
  r.set_unit_id(unitId);
  r.set_unit_type(proto::INPUT);
  r.set_params(params);
  return r;
}

std::vector<std::string> Names(const proto::ActionResponse& r) {
  std::vector<std::string> names;
  for (const auto& d : r.diagnostic()) names.push_back(d.name());
  std::sort(names.begin(), names.end());
  return names;
}

// The strings of a profile's string table (field 6), read from its wire form.
std::vector<std::string> ProfileStrings(const std::string& gzipped) {
  auto raw = pprof::Gunzip(gzipped);
  EXPECT_TRUE(raw.ok());
  google::protobuf::UnknownFieldSet fields;
  EXPECT_TRUE(fields.ParseFromString(raw.value()));
  std::vector<std::string> strings;
  for (int i = 0; i < fields.field_count(); ++i) {
    if (fields.field(i).number() == 6) strings.push_back(fields.field(i).length_delimited());
  }
  return strings;
}

class ActionsOverMTLS : public ClientOverMTLS {
 protected:
  // Starts and gives the client one input unit "in".
  void StartWithUnit() {
    Start();
    ASSERT_TRUE(agent_->WaitActionResponses(1));
    ASSERT_TRUE(agent_->WaitObserved(1));
    agent_->Send(ExpectedOf({UnitOf("in", proto::INPUT)}));
    auto changes = collector_->WaitChanges(1);
    ASSERT_EQ(changes.size(), 1u);
    unit_ = changes[0].unit;
  }
  proto::ActionResponse Answer(size_t index) {
    EXPECT_TRUE(agent_->WaitActionResponses(index + 1));
    auto all = agent_->ActionResponses();
    return index < all.size() ? all[index].second : proto::ActionResponse();
  }
  UnitPtr unit_;
};

TEST_F(ActionsOverMTLS, InitFirstThenRefusals) {
  StartWithUnit();
  const auto init = Answer(0);
  EXPECT_EQ(init.id(), "init");
  EXPECT_EQ(init.status(), proto::ActionResponse::SUCCESS);
  EXPECT_EQ(init.result(), "{}");

  struct Case {
    proto::ActionRequest request;
    std::string result;
  };
  const Case cases[] = {
      {Request("odd-type", 7), R"({"error":"action type unknown"})"},
      {Request("custom-held", proto::ActionRequest::CUSTOM, 0, "in"), R"({"error":"action undefined"})"},
      {Request("custom-missing", proto::ActionRequest::CUSTOM, 0, "gone"), R"({"error":"action unit not found"})"},
      {Request("diag-all-missing", proto::ActionRequest::DIAGNOSTICS, proto::ActionRequest::ALL, "gone"),
       R"({"error":"action unit not found"})"},
      {Request("diag-unit-missing", proto::ActionRequest::DIAGNOSTICS, proto::ActionRequest::UNIT, "gone"),
       R"({"error":"action unit not found"})"},
  };
  for (const auto& c : cases) agent_->SendAction(c.request);
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto r = Answer(i + 1);
    EXPECT_EQ(r.id(), cases[i].request.id());
    EXPECT_EQ(r.token(), "fake-agent-token");
    EXPECT_EQ(r.status(), proto::ActionResponse::FAILED) << r.id();
    EXPECT_EQ(r.result(), cases[i].result) << r.id();
    EXPECT_EQ(r.diagnostic_size(), 0) << r.id();
  }
}

TEST_F(ActionsOverMTLS, DiagnosticsLevelsAndParameters) {
  client_->RegisterDiagnosticHook("service", "the service's own", "service.txt", "text/plain", [] { return "client"; });
  client_->RegisterOptionalDiagnosticHook("EXTRA", "extra", "only on request", "extra.txt", "text/plain", [] { return "x"; });
  StartWithUnit();
  unit_->RegisterDiagnosticHook("service", "the unit's", "unit.txt", "text/plain", [] { return "unit"; });
  unit_->RegisterDiagnosticHook("unit-only", "unit hook", "u.txt", "text/plain", [] { return "u"; });

  const std::vector<std::string> profiles = {"allocs", "block", "heap", "mutex", "threadcreate", "threads"};
  auto with = [&](std::vector<std::string> names) {
    names.insert(names.end(), profiles.begin(), profiles.end());
    std::sort(names.begin(), names.end());
    return names;
  };
  struct Case {
    proto::ActionRequest request;
    std::vector<std::string> names;
    std::string serviceContent;
  };
  const Case cases[] = {
      {Request("component", 1, proto::ActionRequest::COMPONENT, "ignored"), with({"service"}), "client"},
      {Request("unit", 1, proto::ActionRequest::UNIT, "in"), {"service", "unit-only"}, "unit"},
      {Request("all", 1, proto::ActionRequest::ALL, "in"), with({"service", "unit-only"}), "unit"},
      {Request("tagged", 1, proto::ActionRequest::COMPONENT, "", R"({"additional_metrics":["EXTRA"]})"),
       with({"extra", "service"}), "client"},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    agent_->SendAction(cases[i].request);
    const auto r = Answer(i + 1);
    EXPECT_EQ(r.id(), cases[i].request.id());
    EXPECT_EQ(r.status(), proto::ActionResponse::SUCCESS);
    EXPECT_EQ(r.result(), "");
    EXPECT_EQ(Names(r), cases[i].names) << r.id();
    for (const auto& d : r.diagnostic()) {
      EXPECT_TRUE(d.has_generated());
      if (d.name() == "service") {
        EXPECT_EQ(d.content(), cases[i].serviceContent) << r.id();
      }
      if (d.name() == "heap") {
        EXPECT_EQ(d.filename(), "heap.pprof.gz");
        EXPECT_EQ(d.content_type(), "application/octet-stream");
        const auto strings = ProfileStrings(d.content());
        EXPECT_NE(std::find(strings.begin(), strings.end(), "inuse_space"), strings.end());
      }
      if (d.name() == "threads") {
        const auto strings = ProfileStrings(d.content());
        EXPECT_NE(std::find(strings.begin(), strings.end(), "threads"), strings.end());
      }
    }
  }

  agent_->SendAction(Request("bad-params", 1, proto::ActionRequest::COMPONENT, "", "{not json"));
  const auto bad = Answer(std::size(cases) + 1);
  EXPECT_EQ(bad.status(), proto::ActionResponse::FAILED);
  EXPECT_EQ(bad.result().rfind("error unmarshaling json in params: ", 0), 0u) << bad.result();
  EXPECT_EQ(bad.diagnostic_size(), 0);
}

TEST_F(ActionsOverMTLS, CpuProfileTakesThirtySecondsAndOneAtATime) {
  StartWithUnit();
  const std::string cpu = R"({"additional_metrics":["CPU"]})";
  agent_->SendAction(Request("cpu-1", 1, proto::ActionRequest::COMPONENT, "", cpu));
  ASSERT_TRUE(clientClock_->WaitArmed(30s));
  agent_->SendAction(Request("cpu-2", 1, proto::ActionRequest::COMPONENT, "", cpu));
  const auto second = Answer(1);
  EXPECT_EQ(second.id(), "cpu-2") << "the second profile does not wait";
  for (const auto& d : second.diagnostic()) {
    if (d.name() == "cpu-pprof") {
      EXPECT_EQ(d.content(), "error starting CPU profile: cpu profiling already in use");
    }
  }
  EXPECT_FALSE(agent_->WaitActionResponses(3, 200ms));
  clock_->Advance(29s);
  EXPECT_FALSE(agent_->WaitActionResponses(3, 200ms));
  clock_->Advance(1s);
  const auto first = Answer(2);
  EXPECT_EQ(first.id(), "cpu-1");
  bool found = false;
  for (const auto& d : first.diagnostic()) {
    if (d.name() != "cpu-pprof") continue;
    found = true;
    EXPECT_EQ(d.filename(), "cpu.pprof");
    const auto strings = ProfileStrings(d.content());
    EXPECT_NE(std::find(strings.begin(), strings.end(), "cpu"), strings.end());
  }
  EXPECT_TRUE(found);
}

TEST_F(ActionsOverMTLS, WaitingResponsesGoOutOnTheNextStream) {
  std::promise<void> entered;
  std::promise<void> release;
  auto released = release.get_future().share();
  client_->RegisterDiagnosticHook("slow", "waits for the test", "slow.txt", "text/plain", [&entered, released] {
    entered.set_value();
    released.wait();
    return std::string("done");
  });
  StartWithUnit();
  agent_->SendAction(Request("diag", 1, proto::ActionRequest::COMPONENT));
  entered.get_future().wait();
  agent_->BreakActions();
  ASSERT_GE(collector_->WaitErrors(1).size(), 1u);
  release.set_value();
  // No stream is open until the back-off timer fires.
  EXPECT_FALSE(agent_->WaitActionResponses(2, 300ms));
  clock_->Advance(1s);
  ASSERT_TRUE(agent_->WaitActionResponses(3));
  const auto all = agent_->ActionResponses();
  EXPECT_EQ(all[1].first, 1);
  EXPECT_EQ(all[1].second.id(), "init");
  EXPECT_EQ(all[2].first, 1);
  EXPECT_EQ(all[2].second.id(), "diag");
}

}  // namespace
}  // namespace agent
