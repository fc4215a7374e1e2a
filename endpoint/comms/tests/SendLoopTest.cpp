#include "SendLoop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <functional>
#include <thread>

#include "CheckinErrors.h"
#include "LastId.h"
#include "PlatformTime.h"
#include "Value.h"
#include "support/LogCapture.h"
#include "support/ScratchDir.h"
#include "support/StoreFiles.h"

namespace {

using Comms::DataStreamDocument;
using Comms::DocumentList;

const std::vector<int32_t> kAllLevels = {LogError, LogWarning, LogNotice, LogInfo, LogDebug,
                                         LogTrace};

// A client whose answers the test scripts: per IsAlive call an HTTP code (200 alive), per Send
// a status and how many documents it takes.
class ScriptedClient : public Comms::ClientIface {
 public:
  explicit ScriptedClient(size_t hosts = 1) : hosts_(hosts) {}

  bool IsAlive(uint64_t& httpCode) override {
    ++aliveCalls;
    httpCode = alive.empty() ? 200 : alive.front();
    if (!alive.empty()) alive.pop_front();
    if (httpCode == 200) return true;
    NextHost();
    return false;
  }
  bool IsAlive(int32_t& status) override {
    uint64_t code = 0;
    const bool ok = IsAlive(code);
    status = ok ? 0 : StatusCode::HttpNon200;
    return ok;
  }
  std::string Name() override { return "Scripted"; }
  Comms::OutputType Type() override { return Comms::OutputType::None; }
  void NextHost() override { index_ = hosts_ == 0 ? 0 : (index_ + 1) % hosts_; }
  size_t CurrentHostIndex() override { return index_; }
  size_t HostCount() override { return hosts_; }
  size_t BatchSize() override {
    if (beforeBatch) beforeBatch();
    return batchSize;
  }
  StatusCode Send(DocumentList& pending, DocumentList& sent, std::string& lastId) override {
    ++sendCalls;
    batches.push_back({});
    for (const auto& document : pending) batches.back().push_back(document->id);
    if (sendStatus != StatusCode::Success) return sendStatus;
    const size_t take = std::min(pending.size(), takeCount);
    sent.insert(sent.end(), pending.begin(), pending.begin() + static_cast<long>(take));
    pending.erase(pending.begin(), pending.begin() + static_cast<long>(take));
    Comms::RaiseMark(lastId, sent, pending);
    return StatusCode::Success;
  }

  std::function<void()> beforeBatch;
  std::deque<uint64_t> alive;
  size_t aliveCalls = 0;
  size_t sendCalls = 0;
  size_t batchSize = 0;
  size_t takeCount = SIZE_MAX;
  StatusCode sendStatus = StatusCode::Success;
  std::vector<std::vector<std::string>> batches;

 private:
  size_t hosts_;
  size_t index_ = 0;
};

std::shared_ptr<DataStreamDocument> Doc(uint64_t n, bool event = true) {
  auto document = std::make_shared<DataStreamDocument>();
  document->id = IdOf(n);
  document->index = "i";
  document->document = "{}";
  document->rejected = false;
  document->is_event = event;
  return document;
}

class SendLoopTest : public testing::Test {
 protected:
  SendLoopTest() {
    state_.monotonicMs = [this] { return now_.load(); };
    state_.stateDirectory = [this] { return dir_.Path(); };
    state_.downWaitMs = 0;
    state_.batchPollMs = 0;
    state_.batch.flushTimeoutMs = 0;
    // The fake clock stands still: a batch wait ends only on a queued document.
    state_.batch.flushMinEvents = 1;
    AgentContext::ClearCheckinErrors();
  }
  ~SendLoopTest() override { AgentContext::ClearCheckinErrors(); }

  std::shared_ptr<ScriptedClient> Use(size_t hosts = 1) {
    auto client = std::make_shared<ScriptedClient>(hosts);
    state_.SetClient(client);
    return client;
  }
  std::string Mark() {
    std::string id;
    LastId::Read(dir_.Path(), id);
    return id;
  }

  ScratchDir dir_;
  std::atomic<uint64_t> now_{1000000};
  Comms::OutputState state_;
  Comms::SendLoop loop_{state_};
};

TEST_F(SendLoopTest, SendsTheOutputQueueFirstAndRecordsTheMark) {
  auto client = Use();
  state_.replay.queue.Push(Doc(1));
  state_.replay.queue.Push(Doc(2));
  state_.outputQueue.Push(Doc(3, false));
  EXPECT_TRUE(loop_.Pass());
  ASSERT_EQ(client->batches.size(), 1u);
  EXPECT_EQ(client->batches[0], (std::vector<std::string>{IdOf(3), IdOf(1), IdOf(2)}));
  EXPECT_EQ(Mark(), IdOf(2));
  EXPECT_EQ(loop_.Total(), 3u);
}

TEST_F(SendLoopTest, BatchTakesTheLargerOfTheSettingAndTheClientsPreference) {
  state_.batch.memEvents = 2;
  auto client = Use();
  for (uint64_t n = 1; n <= 5; ++n) state_.replay.queue.Push(Doc(n));
  loop_.Pass();
  client->batchSize = 3;
  loop_.Pass();
  ASSERT_EQ(client->batches.size(), 2u);
  EXPECT_EQ(client->batches[0].size(), 2u);
  EXPECT_EQ(client->batches[1].size(), 3u);
}

TEST_F(SendLoopTest, FailedSendsBackOffAndKeepTheBatch) {
  LogCapture log(kAllLevels);
  auto client = Use();
  client->sendStatus = StatusCode::HttpNon200;
  state_.replay.queue.Push(Doc(1));
  loop_.Pass();
  EXPECT_EQ(state_.backoff.Deadline(), now_ + 1757);
  EXPECT_EQ(log.Count("Will not attempt to connect to Scripted for 1 more seconds (backoff) due "
                      "to HTTP non-200 code received"),
            1u);
  EXPECT_EQ(loop_.Pending(), 1u);
  // Within the backoff: no alive check, no send.
  now_ += 1000;
  loop_.Pass();
  EXPECT_EQ(client->aliveCalls, 1u);
  EXPECT_EQ(log.Count("Scripted connection is down (backoff: 1 seconds remaining)"), 1u);
  now_ += 1000;
  client->sendStatus = StatusCode::Success;
  loop_.Pass();
  EXPECT_EQ(log.Count("Canceling output backoff due to successful connection"), 1u);
  EXPECT_EQ(state_.backoff.Deadline(), 0u);
  EXPECT_EQ(client->sendCalls, 2u);
  EXPECT_EQ(Mark(), IdOf(1));
}

TEST_F(SendLoopTest, AliveChecksWalkTheHostsAndNameTheWorstReason) {
  struct Case {
    size_t hosts;
    std::deque<uint64_t> answers;
    size_t calls;
    const char* reason;
  };
  const Case cases[] = {
      {1, {500}, 1, "unknown error"},
      {2, {401, 429}, 2, "401 unauthorized"},
      {3, {500, 429, 500}, 3, "429 too many requests"},
      {3, {500, 200}, 2, nullptr},
      {0, {500}, 1, "unknown error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hosts);
    LogCapture log(kAllLevels);
    state_.backoff.Cancel();
    Comms::SendLoop loop(state_);
    auto client = Use(c.hosts);
    client->alive = c.answers;
    state_.replay.queue.Push(Doc(1));
    loop.Pass();
    EXPECT_EQ(client->aliveCalls, c.calls);
    if (c.reason) {
      EXPECT_EQ(log.Count(std::string("backoff) due to ") + c.reason), 1u);
      EXPECT_EQ(log.Count("Scripted connection is down"), 1u);
    } else {
      EXPECT_EQ(state_.backoff.Deadline(), 0u);
      EXPECT_NE(client->LastContact(), 0);
    }
  }
}

TEST_F(SendLoopTest, OutputDownForTenSecondsIsReportedAndClearedOnceUsable) {
  auto client = Use();
  client->alive = {500, 500, 500, 500};
  loop_.Pass();  // fails, backs off, starts the down time
  now_ += 9999;
  loop_.Pass();
  EXPECT_TRUE(AgentContext::CheckinErrors().empty());
  now_ += 1;
  loop_.Pass();
  EXPECT_EQ(AgentContext::CheckinErrors(),
            std::vector<int32_t>{StatusCode::UnableToConnectToOutputServer});
  state_.backoff.Cancel();
  client->alive.clear();
  state_.replay.queue.Push(Doc(1));
  loop_.Pass();
  EXPECT_TRUE(AgentContext::CheckinErrors().empty());
}

TEST_F(SendLoopTest, NothingDeliveredBacksOffAndTheMarkStaysBelowPendingEvents) {
  LogCapture log(kAllLevels);
  auto client = Use();
  client->takeCount = 0;
  for (uint64_t n = 1; n <= 3; ++n) state_.replay.queue.Push(Doc(n));
  loop_.Pass();
  EXPECT_EQ(log.Count("due to all bulk items deferred for retry"), 1u);
  EXPECT_EQ(loop_.Pending(), 3u);
  EXPECT_EQ(Mark(), "");
  state_.backoff.Cancel();
  client->takeCount = 1;
  loop_.Pass();
  EXPECT_EQ(Mark(), IdOf(1));
  EXPECT_EQ(loop_.Pending(), 2u);
}

TEST_F(SendLoopTest, ReconfigureMidPassKeepsTheBatchForTheNewClient) {
  auto first = Use();
  state_.replay.queue.Push(Doc(1));
  // The replacement lands while the batch is gathered.
  std::shared_ptr<ScriptedClient> second;
  first->beforeBatch = [&] {
    if (!second) second = Use();
  };
  loop_.Pass();
  EXPECT_EQ(first->sendCalls, 0u);
  ASSERT_TRUE(second);
  loop_.Pass();
  EXPECT_EQ(second->sendCalls, 1u);
  EXPECT_EQ(second->batches[0], std::vector<std::string>{IdOf(1)});
}

TEST_F(SendLoopTest, FlushMarkAtOrBelowTheResumeMarkReportsTheFlush) {
  int flushes = 0;
  state_.flushReached = [&] { ++flushes; };
  Use();
  Value::Map unused;
  (void)unused;
  struct Step {
    uint64_t marked;
    uint64_t sent;
    int flushes;
  };
  const Step steps[] = {{5, 4, 0}, {5, 5, 1}, {7, 9, 2}};
  for (const Step& step : steps) {
    // The mark slot of the intake hook, as a marked intake leaves it.
    class Marker : public Comms::DocumentOutput {
     public:
      explicit Marker(std::string id) : id_(std::move(id)) {}
      StatusCode Enqueue(Value::Map&, std::string& id) override {
        id = id_;
        return StatusCode::Success;
      }

     private:
      std::string id_;
    };
    Comms::SetDocumentOutput(std::make_shared<Marker>(IdOf(step.marked)));
    Comms::EnqueueDocument(unused, true);
    Comms::SetDocumentOutput(nullptr);
    state_.replay.queue.Push(Doc(step.sent));
    loop_.Pass();
    EXPECT_EQ(flushes, step.flushes);
  }
  EXPECT_EQ(Comms::MarkedDocumentId(), "");
}

TEST_F(SendLoopTest, StopEndsTheBatchWaitAtOnce) {
  state_.batch.flushTimeoutMs = 60000;
  state_.batchPollMs = 500;
  state_.monotonicMs = PlatformTime::GetMonotonicMs;
  Use();
  std::thread stopper([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    state_.replay.wake.SignalStop();
  });
  const uint64_t start = PlatformTime::GetMonotonicMs();
  EXPECT_FALSE(loop_.Pass());
  EXPECT_LT(PlatformTime::GetMonotonicMs() - start, 2000u);
  stopper.join();
}

}  // namespace
