#include <gtest/gtest.h>

#include <mutex>
#include <random>
#include <thread>

#include "BulkIndexer.h"
#include "TestServer.h"
#include "Trovex.h"

namespace trovex::tvqutil {
namespace {

using namespace std::chrono_literals;
using testserver::Fault;
ContextPtr Background() { return Context::Background(); }

bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds limit = 5000ms) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return done();
}

struct Outcomes {
  std::mutex mutex;
  std::vector<std::string> errors, successes, failures;
  void Into(BulkIndexerConfig& config) {
    config.OnError = [this](const ContextPtr&, const Error& e) {
      std::lock_guard lock(mutex);
      errors.push_back(e.Message());
    };
    config.OnSuccess = [this](const ContextPtr&, const BulkIndexerResponseItem& item) {
      std::lock_guard lock(mutex);
      successes.push_back(item.Action + " " + item.DocumentID + " " + std::to_string(item.Status));
    };
    config.OnFailure = [this](const ContextPtr&, const BulkIndexerResponseItem& item) {
      std::lock_guard lock(mutex);
      failures.push_back(item.Action + " " + item.DocumentID + " " + std::to_string(item.Status) + " " + item.Error.Type);
    };
  }
};

class BulkIndexerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = testserver::Server::Start();
    Config config;
    config.Addresses = {server_->Url()};
    config.DisableRetry = true;
    auto client = NewClient(config);
    ASSERT_TRUE(client.ok()) << client.error().Message();
    client_ = client.value();
  }
  std::shared_ptr<BulkIndexer> Make(BulkIndexerConfig config) {
    config.Client = client_;
    outcomes_.Into(config);
    auto made = NewBulkIndexer(config);
    EXPECT_TRUE(made.ok()) << made.error().Message();
    return made.ok() ? made.value() : nullptr;
  }
  static BulkIndexerItem Item(const std::string& id, std::string doc = "{\"a\":1}", std::string action = "index") {
    BulkIndexerItem item;
    item.Index = "docs";
    item.Action = std::move(action);
    item.DocumentID = id;
    item.Document = std::move(doc) + "\n";
    return item;
  }
  size_t BulkRequests() {
    size_t n = 0;
    for (const auto& r : server_->Requests()) n += r.path.find("_bulk") != std::string::npos;
    return n;
  }

  std::unique_ptr<testserver::Server> server_;
  std::shared_ptr<Client> client_;
  Outcomes outcomes_;
};

// Incompressible text, so that the compressed stream grows with every item.
std::string Noise(std::mt19937& random, size_t n) {
  static const char kAlphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::string out;
  for (size_t i = 0; i < n; ++i) out += kAlphabet[random() % (sizeof kAlphabet - 1)];
  return out;
}

TEST_F(BulkIndexerTest, NearlyFullBufferIsSentWithoutWaitingForTheTimer) {
  BulkIndexerConfig config;
  config.FlushBytes = 64 * 1024;
  config.FlushNumBuffers = 2;
  config.FlushInterval = 1h;
  auto indexer = Make(config);
  std::mt19937 random(1);
  int added = 0;
  // Well beyond one buffer of compressed bytes.
  for (; added < 200; ++added) {
    ASSERT_FALSE(indexer->Add(Background(), Item("d" + std::to_string(added), "{\"n\":\"" + Noise(random, 1000) + "\"}")));
  }
  ASSERT_TRUE(WaitFor([&] { return BulkRequests() >= 1; })) << "no flush before the interval";
  auto first = server_->Requests().front();
  EXPECT_EQ(first.Header("Content-Encoding"), "gzip");
  EXPECT_GE(first.wireBodySize, config.FlushBytes * 9 / 10);
  EXPECT_LT(first.wireBodySize, config.FlushBytes * 2);
  ASSERT_FALSE(indexer->Close(Background()));
  auto stats = indexer->Stats();
  EXPECT_EQ(stats.NumAdded, 200u);
  EXPECT_EQ(stats.NumFlushed, 200u);
  EXPECT_EQ(stats.NumIndexed, 200u);
  EXPECT_GE(stats.NumRequests, 2u);
  EXPECT_EQ(server_->DocumentCount("docs"), 200u);
}

// Items that compress away are sent in requests whose unpacked size, and so the reply's, stays
// within a few buffers.
TEST_F(BulkIndexerTest, ItemsThatCompressAwayAreSentInBoundedRequests) {
  BulkIndexerConfig config;
  config.FlushBytes = 16 * 1024;
  config.FlushInterval = 1h;
  auto indexer = Make(config);
  const std::string same(200, 'x');
  for (int i = 0; i < 3000; ++i) ASSERT_FALSE(indexer->Add(Background(), Item("d" + std::to_string(i), "{\"s\":\"" + same + "\"}")));
  ASSERT_FALSE(indexer->Close(Background()));
  size_t largest = 0, requests = 0;
  for (const auto& r : server_->Requests()) {
    if (r.path.find("_bulk") == std::string::npos) continue;
    ++requests;
    largest = std::max(largest, r.body.size());
  }
  EXPECT_GT(requests, 1u);
  EXPECT_LE(largest, 4 * config.FlushBytes + 1024);
  EXPECT_EQ(server_->DocumentCount("docs"), 3000u);
}

TEST_F(BulkIndexerTest, TimerSendsAPartialBuffer) {
  BulkIndexerConfig config;
  config.FlushBytes = 1 << 20;
  config.FlushInterval = 200ms;
  auto indexer = Make(config);
  for (const char* id : {"a", "b", "c"}) ASSERT_FALSE(indexer->Add(Background(), Item(id)));
  ASSERT_TRUE(WaitFor([&] { return server_->DocumentCount("docs") == 3; }, 3000ms));
  EXPECT_EQ(BulkRequests(), 1u);
  // An idle indexer sends nothing more.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(BulkRequests(), 1u);
  ASSERT_FALSE(indexer->Close(Background()));
  EXPECT_EQ(indexer->Stats().NumRequests, 1u);
}

TEST_F(BulkIndexerTest, FullPipelineBlocksAddUntilItsContextEnds) {
  server_->InjectFault(Fault::Delay(1500ms, -1).On("POST"));
  BulkIndexerConfig config;
  config.FlushBytes = 256;
  config.FlushNumBuffers = 1;
  config.FlushInterval = 1h;
  auto indexer = Make(config);
  std::mt19937 random(2);
  Error refused;
  int accepted = 0;
  for (; accepted < 5000 && !refused; ++accepted) {
    refused = indexer->Add(Context::WithTimeout(Background(), 100ms), Item("x", "{\"n\":\"" + Noise(random, 300) + "\"}"));
  }
  ASSERT_TRUE(refused) << "the intake never filled";
  EXPECT_EQ(refused.Message(), "context deadline exceeded");
  EXPECT_GT(accepted, 1024);  // the item queue filled first
  EXPECT_EQ(indexer->Stats().NumCancelled, 1u);
  server_->ClearFaults();
  ASSERT_FALSE(indexer->Close(Background()));
  EXPECT_EQ(indexer->Stats().NumAdded, static_cast<uint64_t>(accepted - 1));
}

TEST_F(BulkIndexerTest, RequestAndItemOutcomes) {
  server_->PutDocument("docs", "taken", "{\"a\":0}");
  BulkIndexerConfig config;
  config.FlushInterval = 1h;
  auto indexer = Make(config);
  ASSERT_FALSE(indexer->Add(Background(), Item("new", "{\"a\":1}", "create")));
  ASSERT_FALSE(indexer->Add(Background(), Item("taken", "{\"a\":1}", "create")));
  ASSERT_FALSE(indexer->Add(Background(), Item("i1")));
  auto aliased = Item("i2");
  aliased.RequireAlias = true;  // "docs" is no alias here
  ASSERT_FALSE(indexer->Add(Background(), aliased));
  ASSERT_FALSE(indexer->Close(Background()));
  auto stats = indexer->Stats();
  EXPECT_EQ(stats.NumFlushed, 2u);
  EXPECT_EQ(stats.NumCreated, 1u);
  EXPECT_EQ(stats.NumIndexed, 1u);
  EXPECT_EQ(stats.NumFailed, 2u);
  EXPECT_EQ(outcomes_.successes, (std::vector<std::string>{"create new 201", "index i1 201"}));
  ASSERT_EQ(outcomes_.failures.size(), 2u);
  EXPECT_EQ(outcomes_.failures[0], "create taken 409 version_conflict_engine_exception");
  EXPECT_TRUE(outcomes_.failures[1].starts_with("index i2 404 ")) << outcomes_.failures[1];
  EXPECT_TRUE(outcomes_.errors.empty());
}

TEST_F(BulkIndexerTest, RefusedRequestFailsAllItsItemsOnce) {
  server_->InjectFault(Fault::Status(503).On("POST"));
  BulkIndexerConfig config;
  config.FlushInterval = 1h;
  auto indexer = Make(config);
  for (const char* id : {"a", "b", "c"}) ASSERT_FALSE(indexer->Add(Background(), Item(id)));
  ASSERT_FALSE(indexer->Close(Background()));
  EXPECT_EQ(indexer->Stats().NumFailed, 3u);
  EXPECT_EQ(indexer->Stats().NumFlushed, 0u);
  ASSERT_EQ(outcomes_.errors.size(), 1u);
  EXPECT_TRUE(outcomes_.errors[0].starts_with("BI: bulk response error: ")) << outcomes_.errors[0];
  EXPECT_NE(outcomes_.errors[0].find("503"), std::string::npos) << outcomes_.errors[0];
  EXPECT_TRUE(outcomes_.failures.empty());
  EXPECT_EQ(server_->DocumentCount("docs"), 0u);
}

TEST_F(BulkIndexerTest, CloseWithEndedContextReturnsAtOnceAndStillSends) {
  server_->InjectFault(Fault::Delay(500ms).On("POST"));
  BulkIndexerConfig config;
  config.FlushInterval = 1h;
  auto indexer = Make(config);
  ASSERT_FALSE(indexer->Add(Background(), Item("a")));
  auto ended = Context::WithCancel(Background());
  ended->Cancel();
  auto start = std::chrono::steady_clock::now();
  Error err = indexer->Close(ended);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 400ms);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "BI: context canceled");
  EXPECT_TRUE(WaitFor([&] { return server_->DocumentCount("docs") == 1; }));
}

}  // namespace
}  // namespace trovex::tvqutil
