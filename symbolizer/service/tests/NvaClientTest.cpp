// The service under the fake management agent: units applied once, states reported on the
// output unit, the connection closed by Stop or by removal of the input unit.
#include <gtest/gtest.h>
#include <google/protobuf/util/json_util.h>

#include <zip.h>

#include <future>
#include <sstream>

#include "FakeAgent.h"
#include "Pprof.h"
#include "Symbolizer.h"

namespace symbolizer {
namespace {

using namespace std::chrono_literals;

proto::UnitExpected UnitOf(const std::string& id, proto::UnitType type, const std::string& configType,
                           const std::string& sourceJson, uint64_t configIdx = 1) {
  proto::UnitExpected u;
  u.set_id(id);
  u.set_type(type);
  u.set_state(proto::HEALTHY);
  u.set_config_state_idx(configIdx);
  u.mutable_config()->set_type(configType);
  EXPECT_TRUE(google::protobuf::util::JsonStringToMessage(sourceJson, u.mutable_config()->mutable_source()).ok());
  return u;
}

proto::CheckinExpected ExpectedOf(std::vector<proto::UnitExpected> units, bool withAgentInfo = true) {
  proto::CheckinExpected m;
  for (auto& u : units) *m.add_units() = std::move(u);
  if (withAgentInfo) m.mutable_agent_info()->set_id("agent-1");
  return m;
}

const proto::UnitExpected kInput =
    UnitOf("in", proto::INPUT, "frame-symbolizer", R"({"frame-symbolizer":{"memory_limit":"300MiB"}})");
const proto::UnitExpected kOutput = UnitOf("out", proto::OUTPUT, "trovex", R"({"hosts":["db:9200"],"api_key":"k1"})", 2);

// The observed state of the unit in the last check-in that holds it.
std::optional<proto::UnitObserved> LastObserved(const std::vector<proto::CheckinObserved>& all, const std::string& id) {
  for (auto it = all.rbegin(); it != all.rend(); ++it)
    for (const auto& u : it->units())
      if (u.id() == id) return u;
  return std::nullopt;
}

class NvaClientTest : public ::testing::Test {
 public:
  std::future<std::pair<std::shared_ptr<NvaClientV2>, trovex::Error>> StartAsync() {
    return std::async(std::launch::async, [this] {
      std::istringstream in(agent_.StartUpInfo().SerializeAsString());
      return StartClientWithRegisteredHooks(ctx_, service_, in);
    });
  }
  // Ready within 10 s; otherwise the service context is ended so that start-up returns.
  template <class F>
  bool Ready(F& started) {
    if (started.wait_for(10s) == std::future_status::ready) return true;
    ctx_->Cancel();
    return false;
  }
  bool ObservedState(const std::string& id, proto::State state, const std::string& message) {
    return agent_.WaitObservedUntil([&](const std::vector<proto::CheckinObserved>& all) {
      auto u = LastObserved(all, id);
      return u && u->state() == state && u->message() == message;
    });
  }

  agent::testpeer::FakeAgent agent_;
  trovex::ContextPtr ctx_ = trovex::Context::WithCancel(trovex::Context::Background());
  std::shared_ptr<tvqconfig::Service> service_ = tvqconfig::Service::NewService().value();
};

TEST_F(NvaClientTest, AppliesUnitsOnceAndReportsOnTheOutputUnit) {
  auto started = StartAsync();
  // A refused output unit does not count: start-up goes on waiting for a valid one.
  agent_.Send(ExpectedOf({kInput, UnitOf("out", proto::OUTPUT, "kafka", "{}", 1)}));
  EXPECT_EQ(started.wait_for(500ms), std::future_status::timeout);
  agent_.Send(ExpectedOf({kInput, kOutput}));
  ASSERT_TRUE(Ready(started));
  auto [client, err] = started.get();
  ASSERT_FALSE(err) << err.Message();
  ASSERT_TRUE(client);
  EXPECT_EQ(client->AgentID(), "agent-1");
  tvqconfig::SymbolizerInputConfig input;
  ASSERT_FALSE(service_->InputTo(input));
  EXPECT_EQ(input.MemoryLimit, "300MiB");
  EXPECT_EQ(service_->GetOutput().value().APIKey, "k1");

  client->StateHealthy("Symbolization service is running");
  EXPECT_TRUE(ObservedState("out", proto::HEALTHY, "Symbolization service is running"));
  client->StateFailed("broken");
  EXPECT_TRUE(ObservedState("out", proto::FAILED, "broken"));
  EXPECT_NE(LastObserved(agent_.Observed(), "in")->state(), proto::FAILED) << "the input unit gets no reports";

  // Later changes of either unit leave the configuration as it is.
  agent_.Send(ExpectedOf({UnitOf("in", proto::INPUT, "frame-symbolizer", R"({"frame-symbolizer":{"memory_limit":"1GiB"}})", 3),
                          UnitOf("out", proto::OUTPUT, "trovex", R"({"api_key":"k2"})", 3)}));
  client->StateDegraded("after the change");
  EXPECT_TRUE(ObservedState("out", proto::DEGRADED, "after the change"));
  ASSERT_FALSE(service_->InputTo(input));
  EXPECT_EQ(input.MemoryLimit, "300MiB");
  EXPECT_EQ(service_->GetOutput().value().APIKey, "k1");

  client->Stop();
  client->Stop();
  auto waited = std::async(std::launch::async, [c = client] { c->Wait(); });
  EXPECT_EQ(waited.wait_for(10s), std::future_status::ready);
}

struct ZipEntry {
  std::string name;
  std::string content;
  bool stored = false;
};

std::vector<ZipEntry> Unzip(const std::string& bytes) {
  std::vector<ZipEntry> out;
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  zip_t* archive = src ? zip_open_from_source(src, ZIP_RDONLY, &error) : nullptr;
  zip_error_fini(&error);
  if (!archive) {
    if (src) zip_source_free(src);
    return out;
  }
  for (zip_int64_t i = 0; i < zip_get_num_entries(archive, 0); ++i) {
    zip_stat_t st;
    zip_stat_index(archive, static_cast<zip_uint64_t>(i), 0, &st);
    ZipEntry e{st.name, std::string(st.size, '\0'), st.comp_method == ZIP_CM_STORE};
    zip_file_t* f = zip_fopen_index(archive, static_cast<zip_uint64_t>(i), 0);
    if (f) {
      zip_fread(f, e.content.data(), st.size);
      zip_fclose(f);
    }
    out.push_back(std::move(e));
  }
  zip_close(archive);
  return out;
}

// The agent's diagnostics request gets the archive: five profiles and both halves of the
// configuration, the output's key masked.
TEST_F(NvaClientTest, DiagnosticsGiveTheServiceArchive) {
  auto started = StartAsync();
  agent_.Send(ExpectedOf({kInput, kOutput}));
  ASSERT_TRUE(Ready(started));
  auto [client, err] = started.get();
  ASSERT_FALSE(err) << err.Message();
  ASSERT_TRUE(agent_.WaitActionStreams(1));
  proto::ActionRequest request;
  request.set_id("diag-1");
  request.set_type(proto::ActionRequest::DIAGNOSTICS);
  request.set_level(proto::ActionRequest::COMPONENT);
  agent_.SendAction(request);
  ASSERT_TRUE(agent_.WaitActionResponses(2));
  std::optional<proto::ActionDiagnosticUnitResult> archive;
  for (const auto& [stream, response] : agent_.ActionResponses()) {
    for (const auto& d : response.diagnostic()) {
      if (d.name() == "frame-symbolizer") archive = d;
    }
  }
  ASSERT_TRUE(archive) << "no frame-symbolizer entry";
  EXPECT_EQ(archive->filename(), "frame-symbolizer.zip");
  EXPECT_EQ(archive->content_type(), "zip archive");
  EXPECT_EQ(archive->description(), "zip archive with diagnostic data for the service");
  const auto entries = Unzip(archive->content());
  std::vector<std::string> names;
  for (const auto& e : entries) {
    names.push_back(e.name);
    EXPECT_TRUE(e.stored) << e.name;
  }
  EXPECT_EQ(names, (std::vector<std::string>{"heap.out", "allocs.out", "threads.out", "mutex.out", "block.out", "input.yaml",
                                             "output.yaml"}));
  for (const auto& e : entries) {
    if (e.name.ends_with(".out")) {
      EXPECT_TRUE(agent::pprof::Gunzip(e.content).ok()) << e.name << " is no gzip-compressed profile";
    } else if (e.name == "input.yaml") {
      EXPECT_NE(e.content.find("300MiB"), std::string::npos) << e.content;
    } else {
      EXPECT_NE(e.content.find("db:9200"), std::string::npos) << e.content;
      EXPECT_EQ(e.content.find("k1"), std::string::npos) << e.content;
      EXPECT_NE(e.content.find("xxxxx"), std::string::npos) << e.content;
    }
  }
  client->Stop();
  client->Wait();
}

TEST_F(NvaClientTest, RemovingTheInputUnitClosesTheConnection) {
  auto started = StartAsync();
  agent_.Send(ExpectedOf({kInput, kOutput}));
  ASSERT_TRUE(Ready(started));
  auto [client, err] = started.get();
  ASSERT_FALSE(err) << err.Message();
  // Removing only the output keeps the connection.
  agent_.Send(ExpectedOf({kInput}));
  auto waited = std::async(std::launch::async, [c = client] { c->Wait(); });
  EXPECT_EQ(waited.wait_for(500ms), std::future_status::timeout);
  agent_.Send(ExpectedOf({}));
  EXPECT_EQ(waited.wait_for(10s), std::future_status::ready);
}

TEST_F(NvaClientTest, StartUpFailsInsteadOfHangingWhenTheConnectionCloses) {
  struct Case {
    const char* name;
    std::function<void(NvaClientTest&)> close;
  } cases[] = {
      {"input removed before the output came", [](NvaClientTest& t) {
         t.agent_.Send(ExpectedOf({kInput}));
         t.agent_.Send(ExpectedOf({}));
       }},
      {"service context ended", [](NvaClientTest& t) { t.ctx_->Cancel(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ctx_ = trovex::Context::WithCancel(trovex::Context::Background());
    service_ = tvqconfig::Service::NewService().value();
    auto started = StartAsync();
    c.close(*this);
    ASSERT_TRUE(Ready(started));
    auto [client, err] = started.get();
    EXPECT_TRUE(err);
    ASSERT_TRUE(client) << "the client exists and comes back with the error";
    client->Wait();
  }
}

TEST(NvaClientStartUpTest, UnreadableStartUpDataIsRefused) {
  std::istringstream in("not a start-up message");
  auto [client, err] = StartClientWithRegisteredHooks(trovex::Context::Background(), tvqconfig::Service::NewService().value(), in);
  EXPECT_FALSE(client);
  EXPECT_EQ(err.Message().rfind("failed to create connection to Norvane Agent: ", 0), 0u) << err.Message();
}

}  // namespace
}  // namespace symbolizer
