// Intake through the document log and its replay into the send loop, to the file client, with
// the resume mark, across a reconfiguration and a restart.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>

#include <fstream>
#include <sstream>
#include <thread>

#include "Comms.h"
#include "DocumentLogging.h"
#include "LastId.h"
#include "PlatformTime.h"
#include "TestServer.h"
#include "support/DrevloTestServer.h"
#include "support/KafkaMock.h"
#include "Value.h"
#include "support/DocumentLogFixture.h"
#include "support/LogCapture.h"
#include "support/ScratchDir.h"

namespace {

Value::Map DocumentOf(const std::string& type, int n) {
  Value::Map map;
  const std::string json = R"({"n":)" + std::to_string(n) + R"(,"data_stream":{"type":")" +
                           type + R"(","dataset":"endpoint.events.process","namespace":"default"}})";
  EXPECT_EQ(map.ParseJson(json, false), StatusCode::Success);
  return map;
}

size_t LinesIn(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  const std::string all = text.str();
  return static_cast<size_t>(std::count(all.begin(), all.end(), '\n'));
}

struct OutputRun {
  OutputRun(const std::string& state, TestSettings& settings)
      : logger(TestEnvironment(state, settings)), component(output) {
    output.logger = &logger;
    output.stateDirectory = [state] { return state; };
    output.monotonicMs = PlatformTime::GetMonotonicMs;
    output.batch.flushTimeoutMs = 20;
    output.batchPollMs = 5;
    EXPECT_EQ(logger.Start(), StatusCode::Success);
  }
  ~OutputRun() {
    component.Stop();
    logger.Stop();
  }
  void UseFile(const std::string& path) {
    Comms::CommsSettings settings;
    settings.type = Comms::OutputType::File;
    settings.filePath = path;
    settings.batch = output.batch;
    Comms::ConfigureOutcome outcome;
    component.Configure(settings, outcome);
    EXPECT_FALSE(outcome.failed) << outcome.message;
    output.replay.SetReplayWait(10);
  }

  DocumentLogging::Logger logger;
  Comms::OutputState output;
  Comms::Component component;
};

class CommsRoadTest : public testing::Test {
 protected:
  ScratchDir state_;
  ScratchDir out_;
  TestSettings settings_;
};

TEST_F(CommsRoadTest, EventsReachTheFileAndTheMarkAcrossReconfigureAndRestart) {
  const std::string path = out_ / "events.ndjson";
  std::string lastId;
  {
    OutputRun run(state_.Path(), settings_);
    ASSERT_EQ(run.component.Start(), StatusCode::Success);
    run.UseFile(path);
    for (int n = 0; n < 50; ++n) {
      Value::Map document = DocumentOf("logs", n);
      ASSERT_EQ(Comms::EnqueueDocument(document, false), StatusCode::Success);
    }
    lastId = run.output.lastLoggedId;
    ASSERT_TRUE(WaitUntil([&] { return LinesIn(path) == 50; }));
    ASSERT_TRUE(WaitUntil([&] {
      std::string mark;
      return LastId::Read(state_.Path(), mark) == StatusCode::Success && mark == lastId;
    }));
    // The send loop moves the prune point just after writing the mark.
    EXPECT_TRUE(WaitUntil([&] { return run.logger.PruneUpToId() == lastId; }));
    run.UseFile(path);
    Value::Map metric = DocumentOf("metrics", 99);
    ASSERT_EQ(Comms::EnqueueDocument(metric, false), StatusCode::Success);
    ASSERT_TRUE(WaitUntil([&] { return LinesIn(path) == 51; }));
  }
  OutputRun again(state_.Path(), settings_);
  ASSERT_EQ(again.component.Start(), StatusCode::Success);
  again.UseFile(path);
  Value::Map document = DocumentOf("logs", 100);
  ASSERT_EQ(Comms::EnqueueDocument(document, false), StatusCode::Success);
  // Nothing acknowledged is sent twice after the restart.
  ASSERT_TRUE(WaitUntil([&] { return LinesIn(path) == 52; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(LinesIn(path), 52u);
}

// A stop sends what intake logged before it, however long the batch and replay waits are; an
// output that fails ends the final send at its failure, within the final send's time, and the
// documents are sent after the next start.
TEST_F(CommsRoadTest, AStopSendsWhatWasLoggedWithinItsFinalSendTime) {
  const struct {
    const char* name;
    bool outputTakes;
  } cases[] = {
      {"an output that takes documents", true},
      {"an output that takes none", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir state;
    ScratchDir out;
    const std::string path = out / "final.ndjson";
    // A folder at the file's path makes every write fail.
    if (!c.outputTakes) {
      ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
    }
    {
      OutputRun run(state.Path(), settings_);
      run.output.batch.flushTimeoutMs = 600000;
      run.output.batch.flushMinEvents = 3000;
      run.output.finalSendMs = 20000;
      ASSERT_EQ(run.component.Start(), StatusCode::Success);
      run.UseFile(path);
      run.output.replay.SetReplayWait(600000);
      for (int n = 0; n < 5; ++n) {
        Value::Map document = DocumentOf("logs", n);
        ASSERT_EQ(Comms::EnqueueDocument(document, false), StatusCode::Success);
      }
      const std::string lastId = run.output.lastLoggedId;
      const auto before = std::chrono::steady_clock::now();
      run.component.Stop();
      const auto took = std::chrono::steady_clock::now() - before;
      EXPECT_LT(took, std::chrono::milliseconds(run.output.finalSendMs / 2));
      std::string mark;
      if (c.outputTakes) {
        EXPECT_EQ(LinesIn(path), 5u);
        ASSERT_EQ(LastId::Read(state.Path(), mark), StatusCode::Success);
        EXPECT_EQ(mark, lastId);
      } else {
        EXPECT_FALSE(LastId::Read(state.Path(), mark) == StatusCode::Success && mark == lastId);
      }
    }
    if (c.outputTakes) continue;
    ASSERT_EQ(rmdir(path.c_str()), 0);
    OutputRun again(state.Path(), settings_);
    ASSERT_EQ(again.component.Start(), StatusCode::Success);
    again.UseFile(path);
    // The replay runs up to the newest document logged.
    Value::Map newer = DocumentOf("logs", 5);
    ASSERT_EQ(Comms::EnqueueDocument(newer, false), StatusCode::Success);
    EXPECT_TRUE(WaitUntil([&] { return LinesIn(path) == 6; }));
  }
}

TEST_F(CommsRoadTest, IntakeRoutesOrRefusesEachDocument) {
  OutputRun run(state_.Path(), settings_);
  Value::Map event = DocumentOf("logs", 1);
  Value::Map metric = DocumentOf("metrics", 2);
  Value::Map loose;
  ASSERT_EQ(loose.ParseJson(R"({"a":1})", false), StatusCode::Success);
  Comms::Intake intake(run.output);
  std::string id;
  EXPECT_EQ(intake.Enqueue(event, id), StatusCode::Canceled);
  EXPECT_EQ(Comms::EnqueueDocument(event, false), StatusCode::Canceled);

  ASSERT_EQ(run.component.Start(), StatusCode::Success);
  struct Case {
    const char* name;
    Value::Map* document;
    bool overCapacity;
    int32_t status;
    bool logged;
  };
  const Case cases[] = {
      {"event", &event, false, StatusCode::Success, true},
      {"metric", &metric, false, StatusCode::Success, false},
      {"no data stream", &loose, false, StatusCode::UnexpectedFailure, false},
      {"event over capacity", &event, true, StatusCode::TooBig, false},
      {"metric over capacity", &metric, true, StatusCode::Success, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    run.output.storeOverCapacity.store(c.overCapacity);
    const std::string before = run.output.lastLoggedId;
    EXPECT_EQ(Comms::EnqueueDocument(*c.document, false), c.status);
    EXPECT_EQ(run.output.lastLoggedId != before, c.logged);
  }
  run.output.storeOverCapacity.store(false);

  // A marked metric leaves the flush mark alone; a marked event sets it.
  Comms::ClearMarkedDocumentId();
  EXPECT_EQ(Comms::EnqueueDocument(metric, true), StatusCode::Success);
  EXPECT_EQ(Comms::MarkedDocumentId(), "");
  EXPECT_EQ(Comms::EnqueueDocument(event, true), StatusCode::Success);
  EXPECT_EQ(Comms::MarkedDocumentId(), run.output.lastLoggedId);
  Comms::ClearMarkedDocumentId();

  // No client: the output queue fills to its 800 and later metrics are still taken.
  for (int n = 0; n < 900; ++n) EXPECT_EQ(Comms::EnqueueDocument(metric, false), StatusCode::Success);
  EXPECT_EQ(run.output.outputQueue.Size(), Comms::OutputState::kOutputQueueMaximum);

  run.component.Stop();
  EXPECT_EQ(Comms::EnqueueDocument(event, false), StatusCode::Canceled);
}

// The text a producer rendered is what the log keeps and the file gets; an empty one stands for
// none, and the document is rendered here.
TEST_F(CommsRoadTest, ARenderedTextIsStoredAndSentAsItWasGiven) {
  const std::string path = out_ / "rendered.ndjson";
  OutputRun run(state_.Path(), settings_);
  ASSERT_EQ(run.component.Start(), StatusCode::Success);
  run.UseFile(path);
  Value::Map given = DocumentOf("logs", 1);
  // Not the document's own rendering, so that a second rendering would show.
  std::string text = given.ToJson();
  text.insert(1, R"("given":true,)");
  const std::string expected = text;
  ASSERT_EQ(Comms::EnqueueRenderedDocument(given, text, true), StatusCode::Success);
  EXPECT_EQ(Comms::MarkedDocumentId(), run.output.lastLoggedId);
  Comms::ClearMarkedDocumentId();
  Value::Map unrendered = DocumentOf("logs", 2);
  std::string none;
  ASSERT_EQ(Comms::EnqueueRenderedDocument(unrendered, none, false), StatusCode::Success);
  ASSERT_TRUE(WaitUntil([&] { return LinesIn(path) == 2; }));
  std::ifstream in(path);
  std::string first, second;
  std::getline(in, first);
  std::getline(in, second);
  // A line is the text without its closing brace, then the metadata.
  const auto begins = [](const std::string& line, const std::string& json) {
    return line.rfind(json.substr(0, json.size() - 1) + ",\"@metadata\"", 0) == 0;
  };
  EXPECT_TRUE(begins(first, expected)) << first;
  EXPECT_TRUE(begins(second, unrendered.ToJson())) << second;
}

TEST_F(CommsRoadTest, ZeroQueueSizeIsRefusedAndTheOldOneKept) {
  OutputRun run(state_.Path(), settings_);
  Comms::CommsSettings settings;
  settings.type = Comms::OutputType::File;
  settings.filePath = out_ / "f";
  settings.batch.memEvents = 500;
  Comms::ConfigureOutcome outcome;
  run.component.Configure(settings, outcome);
  EXPECT_EQ(run.output.replay.queue.MaxSize(), 500u);
  settings.batch.memEvents = 0;
  run.component.Configure(settings, outcome);
  EXPECT_EQ(run.output.Batch().memEvents, 500u);
  EXPECT_EQ(run.output.replay.queue.MaxSize(), 500u);
  settings.type = Comms::OutputType::None;
  run.component.Configure(settings, outcome);
  EXPECT_TRUE(outcome.failed);
  EXPECT_EQ(outcome.message, "No valid output configuration found");
  EXPECT_FALSE(run.output.Client());
}

TEST_F(CommsRoadTest, ATrovexConfigurationGetsABulkClientThatDeliversEvents) {
  auto server = trovex::testserver::Server::Start();
  OutputRun run(state_.Path(), settings_);
  ASSERT_EQ(run.component.Start(), StatusCode::Success);
  Comms::CommsSettings settings;
  settings.type = Comms::OutputType::Trovex;
  settings.batch = run.output.batch;
  Comms::ConfigureOutcome outcome;
  run.component.Configure(settings, outcome);
  EXPECT_TRUE(outcome.failed);
  EXPECT_FALSE(run.output.Client());

  settings.trovex.hosts = {server->Url()};
  run.component.Configure(settings, outcome);
  EXPECT_FALSE(outcome.failed) << outcome.message;
  ASSERT_TRUE(run.output.Client());
  EXPECT_EQ(run.output.Client()->Type(), Comms::OutputType::Trovex);
  run.output.replay.SetReplayWait(10);
  for (int n = 0; n < 20; ++n) {
    Value::Map document = DocumentOf("logs", n);
    ASSERT_EQ(Comms::EnqueueDocument(document, false), StatusCode::Success);
  }
  const std::string lastId = run.output.lastLoggedId;
  ASSERT_TRUE(WaitUntil(
      [&] { return server->DocumentCount("logs-endpoint.events.process-default") == 20; }));
  ASSERT_TRUE(WaitUntil([&] {
    std::string mark;
    return LastId::Read(state_.Path(), mark) == StatusCode::Success && mark == lastId;
  }));
}

TEST_F(CommsRoadTest, ADrevloConfigurationGetsAFramedClientThatDeliversEvents) {
  DrevloTestServer server;
  OutputRun run(state_.Path(), settings_);
  ASSERT_EQ(run.component.Start(), StatusCode::Success);
  Comms::CommsSettings settings;
  settings.type = Comms::OutputType::Drevlo;
  settings.batch = run.output.batch;
  Comms::ConfigureOutcome outcome;
  run.component.Configure(settings, outcome);
  EXPECT_TRUE(outcome.failed);

  settings.drevlo.hosts = {server.Address()};
  settings.drevlo.delaySeconds = 0;
  run.component.Configure(settings, outcome);
  EXPECT_FALSE(outcome.failed) << outcome.message;
  ASSERT_TRUE(run.output.Client());
  EXPECT_EQ(run.output.Client()->Name(), "Drevlo");
  run.output.replay.SetReplayWait(10);
  for (int n = 0; n < 20; ++n) {
    Value::Map document = DocumentOf("logs", n);
    ASSERT_EQ(Comms::EnqueueDocument(document, false), StatusCode::Success);
  }
  const std::string lastId = run.output.lastLoggedId;
  ASSERT_TRUE(WaitUntil([&] { return server.DocumentCount() == 20; }));
  ASSERT_TRUE(WaitUntil([&] {
    std::string mark;
    return LastId::Read(state_.Path(), mark) == StatusCode::Success && mark == lastId;
  }));
  const auto batches = server.Batches();
  ASSERT_FALSE(batches.empty());
  EXPECT_NE(batches[0].payloads[0].find(
                R"("@metadata": { "index": "logs-endpoint.events.process-default"} })"),
            std::string::npos);
}

TEST_F(CommsRoadTest, AKafkaConfigurationRoutesDocumentsToTheirTopics) {
  MockCluster cluster;
  cluster.CreateTopic("logs-endpoint.events.process", 2);
  OutputRun run(state_.Path(), settings_);
  ASSERT_EQ(run.component.Start(), StatusCode::Success);
  Comms::CommsSettings settings;
  settings.type = Comms::OutputType::Kafka;
  settings.batch = run.output.batch;
  settings.kafka.hosts = cluster.Hosts();
  settings.kafka.defaultTopic = std::make_shared<KafkaTopic>();
  ASSERT_EQ(settings.kafka.defaultTopic->Parse("logs-%{[data_stream.dataset]}"), 0);
  ASSERT_EQ(settings.kafka.keyFormat.Parse("n%{[n]}"), 0);
  settings.kafka.partitioner = Comms::KafkaPartitionerKind::RoundRobin;
  settings.kafka.groupEvents = 1;
  Comms::ConfigureOutcome outcome;
  run.component.Configure(settings, outcome);
  EXPECT_FALSE(outcome.failed) << outcome.message;
  ASSERT_TRUE(run.output.Client());
  EXPECT_EQ(run.output.Client()->Name(), "Kafka");
  run.output.replay.SetReplayWait(10);
  for (int n = 0; n < 6; ++n) {
    Value::Map document = DocumentOf("logs", n);
    ASSERT_EQ(Comms::EnqueueDocument(document, false), StatusCode::Success);
  }
  const std::string lastId = run.output.lastLoggedId;
  ASSERT_TRUE(WaitUntil([&] {
    std::string mark;
    return LastId::Read(state_.Path(), mark) == StatusCode::Success && mark == lastId;
  }));
  auto messages = cluster.Read("logs-endpoint.events.process", 2, 6);
  ASSERT_EQ(messages.size(), 6u);
  size_t onFirst = 0;
  for (const auto& m : messages) {
    ASSERT_TRUE(m.key.has_value());
    EXPECT_NE(m.value.find("\"n\":" + m.key->substr(1)), std::string::npos) << m.value;
    if (m.partition == 0) ++onFirst;
  }
  // Round robin over the two partitions the broker reported.
  EXPECT_EQ(onFirst, 3u);

  // Another output type takes the routing away again.
  settings.type = Comms::OutputType::File;
  settings.filePath = out_.Path() + "/out.ndjson";
  run.component.Configure(settings, outcome);
  auto made = Comms::DataStreamDocument::Create(DocumentOf("logs", 9));
  EXPECT_TRUE(made->kafka_topic.empty());
}

}  // namespace

namespace {

Value::Map AlertOf(const std::string& dataset, const std::string& code) {
  Value::Map map;
  const std::string json = R"({"event":{"kind":"alert","code":")" + code +
                           R"("},"data_stream":{"type":"logs","dataset":")" + dataset +
                           R"(","namespace":"default"}})";
  EXPECT_EQ(map.ParseJson(json, false), StatusCode::Success);
  return map;
}

}  // namespace

TEST_F(CommsRoadTest, DiagnosticAlertsTakeTheConfiguredLimitsAndShipTheirCounts) {
  const std::string path = out_ / "alerts.ndjson";
  OutputRun run(state_.Path(), settings_);
  ASSERT_EQ(run.component.Start(), StatusCode::Success);
  Comms::CommsSettings settings;
  settings.type = Comms::OutputType::File;
  settings.filePath = path;
  settings.batch = run.output.batch;
  settings.alertRate = {2, 3600, 70, 10};
  Comms::ConfigureOutcome outcome;
  run.component.Configure(settings, outcome);
  ASSERT_FALSE(outcome.failed) << outcome.message;
  run.output.replay.SetReplayWait(10);

  const std::string diagnostic = "endpoint.diagnostic.collection";
  uint64_t remaining = 99;
  Value::Map first = AlertOf(diagnostic, "c1");
  ASSERT_EQ(Comms::EnqueueDocument(first, false), StatusCode::Success);
  EXPECT_EQ(first.GetAtPath("event.Ext.diagnostic_alert_rate.remaining_tokens", remaining),
            StatusCode::Success);
  EXPECT_EQ(remaining, 1u);

  // Dropped later on: the token and the fields stay.
  run.output.storeOverCapacity.store(true);
  Value::Map second = AlertOf(diagnostic, "c1");
  EXPECT_EQ(Comms::EnqueueDocument(second, false), StatusCode::TooBig);
  uint64_t hits = 0;
  EXPECT_EQ(second.GetAtPath("event.Ext.diagnostic_alert_rate.hits_code", hits),
            StatusCode::Success);
  EXPECT_EQ(hits, 2u);
  run.output.storeOverCapacity.store(false);

  const std::string before = run.output.lastLoggedId;
  Value::Map third = AlertOf(diagnostic, "c2");
  EXPECT_EQ(Comms::EnqueueDocument(third, false), StatusCode::TooBig);
  EXPECT_EQ(run.output.lastLoggedId, before);
  Value::Map production = AlertOf("endpoint.alerts", "c2");
  EXPECT_EQ(Comms::EnqueueDocument(production, false), StatusCode::Success);
  Value::Map ext;
  EXPECT_NE(production.GetAtPath("event.Ext", ext), StatusCode::Success);

  ASSERT_TRUE(WaitUntil([&] { return LinesIn(path) == 2; }));
  std::ifstream in(path);
  std::string line;
  ASSERT_TRUE(std::getline(in, line));
  EXPECT_NE(line.find(R"("remaining_tokens":1)"), std::string::npos) << line;
}

TEST_F(CommsRoadTest, ARecordOfExactlyTheLimitPassesAndOneByteMoreIsDropped) {
  OutputRun run(state_.Path(), settings_);
  EXPECT_EQ(run.output.maxRecordBytes, 4294967295u);
  ASSERT_EQ(run.component.Start(), StatusCode::Success);
  Value::Map event = DocumentOf("logs", 7);
  std::string packed;
  ASSERT_EQ(Comms::DataStreamDocument::Create(event)->Pack(packed), StatusCode::Success);
  struct Case {
    const char* name;
    uint64_t limit;
    int32_t status;
  };
  const Case cases[] = {
      {"exactly the limit", packed.size(), StatusCode::Success},
      {"one byte over", packed.size() - 1, StatusCode::TooBig},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    run.output.maxRecordBytes = c.limit;
    LogCapture log({LogNotice});
    const std::string before = run.output.lastLoggedId;
    EXPECT_EQ(Comms::EnqueueDocument(event, false), c.status);
    const bool taken = c.status == StatusCode::Success;
    EXPECT_EQ(run.output.lastLoggedId != before, taken);
    EXPECT_EQ(log.Count("Dropping event which is too large ( > 4GB )"), taken ? 0u : 1u);
  }
}
