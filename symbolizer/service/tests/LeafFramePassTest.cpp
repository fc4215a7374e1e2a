#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include "LeafFrames.h"
#include "TestServer.h"
#include "support/QuickRetries.h"

namespace symbolizer {
namespace {

using json = nlohmann::json;

struct RecordingClient : NvaClientV2 {
  std::vector<std::string> states;
  void StateDegraded(const std::string& m) override { states.push_back("DEGRADED " + m); }
  void StateHealthy(const std::string& m) override { states.push_back("HEALTHY " + m); }
};

class LeafFramePassTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = trovex::testserver::Server::Start();
    for (const char* alias : {"profiling-stackframes", "profiling-sq-leafframes"}) server_->SetAlias(alias, alias);
    auto service = tvqconfig::Service::NewService();
    ASSERT_TRUE(service.ok());
    agent::flags::FlagSet set("test");
    auto parsed = service.value()->SourceConfigurations(set, {"-E", "output.trovex.hosts=" + server_->Url()}, {});
    ASSERT_TRUE(parsed.ok()) << parsed.error().Message();
    auto client = newTrovexClient(trovex::Context::Background(), *service.value(), nullptr, "",
                                  testing::QuickRetryBackoff);
    ASSERT_TRUE(client.ok()) << client.error().Message();
    client_ = client.value();
    symbolizer_ = std::make_shared<Service>();
    recorder_ = std::make_shared<RecordingClient>();
    symbolizer_->nvaCon = recorder_;
    symbolizer_->config = service.value();
  }
  void TearDown() override {
    if (client_) client_->shutdown();
  }

  // main in a.c over [0x1000, 0x1010): line 10 from 0x1000, 11 from 0x1004.
  void PutRange(const symbols::FileID& file) {
    json doc = {{"Symbol.file.id", file.Base64()},      {"Symbol.function.name", "main"},
                {"Symbol.file.name", "a.c"},            {"Symbol.depth", 0},
                {"Symbol.linetable.base", 0x1000},      {"Symbol.linetable.length", 0x10},
                {"Symbol.linetable.offsets", "AAQ"},    {"Symbol.linetable.lines", "Cgs"},
                {"Symbol.exec.pcrange", {{"gte", Ip(file, 0x1000)}, {"lt", Ip(file, 0x1010)}}}};
    server_->PutDocument("profiling-symbols-global", "r1", doc.dump());
  }
  static std::string Ip(const symbols::FileID& file, uint64_t address) {
    std::string body = rangeQueryBody({symbols::FrameID{file, address}});
    auto q = json::parse(body)["query"]["bool"]["filter"][0]["terms"]["Symbol.exec.pcrange"][0];
    return q.get<std::string>();
  }
  void Queue(const std::string& id, const std::vector<symbols::FrameID>& frames, int64_t retries) {
    std::string doc = LeafFrameSymbolizationData(frames, retries, std::chrono::system_clock::now() - std::chrono::hours(1));
    server_->PutDocument("profiling-sq-leafframes", id, doc);
  }
  void Flush() {
    client_->shutdown();
    client_.reset();
  }

  std::unique_ptr<trovex::testserver::Server> server_;
  std::shared_ptr<TrovexClient> client_;
  std::shared_ptr<Service> symbolizer_;
  std::shared_ptr<RecordingClient> recorder_;
};

TEST_F(LeafFramePassTest, MatchedFramesAreWrittenAndMissesRequeued) {
  symbols::FileID file{0x1122334455667788ULL, 0x99ULL};
  PutRange(file);
  symbols::FrameID hit3{file, 0x1003}, hit4{file, 0x1004}, miss{file, 0x2000};
  Queue("q1", {hit3, hit4, miss}, 0);
  LeafFramePass pass(client_, symbolizer_, std::chrono::seconds(10));
  EXPECT_EQ(pass(), std::chrono::nanoseconds(0));
  Flush();

  auto doc3 = server_->Document("profiling-stackframes", hit3.String());
  auto doc4 = server_->Document("profiling-stackframes", hit4.String());
  ASSERT_TRUE(doc3 && doc4);
  EXPECT_EQ(json::parse(*doc3)["Stackframe.line.number"], json::array({10})) << *doc3;
  EXPECT_EQ(json::parse(*doc4)["Stackframe.line.number"], json::array({11})) << *doc4;
  EXPECT_FALSE(server_->Document("profiling-stackframes", miss.String()));
  // The taken entry is gone; one new entry holds the miss, with count 1.
  EXPECT_FALSE(server_->Document("profiling-sq-leafframes", "q1"));
  ASSERT_EQ(server_->DocumentCount("profiling-sq-leafframes"), 1u);
  bool found = false;
  for (const auto& r : server_->Requests()) {
    if (r.path.find("_bulk") == std::string::npos) continue;
    std::istringstream lines(r.body);
    for (std::string line; std::getline(lines, line);) {
      if (line.find("Symbolization.retries\":1") == std::string::npos) continue;
      EXPECT_NE(line.find(miss.String()), std::string::npos) << line;
      EXPECT_EQ(line.find(hit3.String()), std::string::npos) << line;
      found = true;
    }
  }
  EXPECT_TRUE(found);
  EXPECT_EQ(recorder_->states, std::vector<std::string>{"HEALTHY Symbolization service is running"});
}

TEST_F(LeafFramePassTest, ExhaustedEntriesAreDroppedAndFailingDequeuesReportOnce) {
  symbols::FileID file{1, 2};
  Queue("q1", {{file, 0x10}, {file, 0x20}, {file, 0x30}}, 3);
  LeafFramePass pass(client_, symbolizer_, std::chrono::seconds(10));
  EXPECT_EQ(pass(), std::chrono::nanoseconds(0));
  EXPECT_EQ(pass(), std::chrono::seconds(10));  // empty queue
  Queue("q2", {{file, 0x10}}, 0);
  server_->InjectFault(trovex::testserver::Fault::Drop(-1).On("POST", "/profiling-sq-leafframes/_search"));
  EXPECT_EQ(pass(), std::chrono::seconds(10));
  EXPECT_EQ(pass(), std::chrono::seconds(10));
  server_->ClearFaults();
  EXPECT_EQ(pass(), std::chrono::nanoseconds(0));  // the dequeue works again
  Flush();
  ASSERT_EQ(recorder_->states.size(), 2u);
  EXPECT_TRUE(recorder_->states[0].starts_with("DEGRADED Failed to get leaf frames: failed to get leaf frames: failed to search"))
      << recorder_->states[0];
  EXPECT_EQ(recorder_->states[1], "HEALTHY Symbolization service is running");
  // Nothing of the exhausted entry came back.
  EXPECT_EQ(server_->DocumentCount("profiling-sq-leafframes"), 1u);  // q2's miss, count 1
}

}  // namespace
}  // namespace symbolizer
