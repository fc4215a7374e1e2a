#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "HubrikFileApi.h"
#include "ResponseActionTransaction.h"
#include "ResponseActionsState.h"
#include "TransactionStore.h"
#include "Value.h"
#include "support/FileApiServer.h"
#include "support/LogCapture.h"
#include "support/ResponseActionsFixture.h"

namespace {

using ResponseActions::CountedTransaction;

constexpr uint32_t kApiChunk = 1000;
constexpr const char* kApiKey = "file-api-secret-key";

std::string FileApiContent(size_t length) {
  std::string content(length, '\0');
  for (size_t i = 0; i < length; ++i) content[i] = static_cast<char>(i * 37 + i / 1009);
  return content;
}

// A fault that answers the nth request (counted from 0) of one kind with a code, times times.
struct FileApiFault {
  std::string method;
  std::string suffix;  // the target's end: "uploads" for the start, "/1" for chunk 1, ...
  int code = 0;
  size_t times = 1;
  std::string body = "{}";
};

bool FileApiMatches(const FileApiFault& fault, const HttpSeen& request) {
  const std::string& target = request.target;
  return request.method == fault.method && target.size() >= fault.suffix.size() &&
         target.compare(target.size() - fault.suffix.size(), fault.suffix.size(), fault.suffix) ==
             0;
}

class HubrikFileApiTest : public ResponseActionsFixture {
 protected:
  void SetUp() override {
    ResponseActionsFixture::SetUp();
    ResponseActions::State().timings.uploadWaitMs = 5;
    ResponseActions::State().timings.uploadTestModeWaitMs = 5;
  }

  static FileApiServer::Fault Faults(std::vector<FileApiFault> faults) {
    auto shared = std::make_shared<std::vector<FileApiFault>>(std::move(faults));
    auto mutex = std::make_shared<std::mutex>();
    return [shared, mutex](const HttpSeen& request, size_t) -> HttpReply {
      std::lock_guard<std::mutex> hold(*mutex);
      for (FileApiFault& fault : *shared) {
        if (fault.times == 0 || !FileApiMatches(fault, request)) continue;
        --fault.times;
        return {fault.code, fault.body, ""};
      }
      return {0, "", ""};
    };
  }

  void UseHosts(const std::vector<std::string>& hosts) {
    std::lock_guard locked(ResponseActions::State().settingsMutex);
    ResponseActions::State().settings.baseUrls = hosts;
    ResponseActions::State().settings.apiKey = kApiKey;
  }

  // A get-file transaction stored in state 2, as its upload thread holds it.
  CountedTransaction& Transaction() {
    if (!transaction_) {
      transaction_ = std::make_unique<CountedTransaction>(true, 4);
      std::string type;
      EXPECT_EQ(ResponseActions::MakeTypeDirectory("get-file", type), 0);
      const std::string id = "action-" + std::to_string(++made_);
      EXPECT_EQ(ResponseActions::MakeTransactionDirectory("get-file", type, id, false,
                                                          transaction_->directory),
                0);
      transaction_->state = 2;
      transaction_->actionId = id;
      transaction_->startedAt = "2026-12-16T09:00:00Z";
      EXPECT_EQ(ResponseActions::SaveState(*transaction_), 0);
    }
    return *transaction_;
  }

  int32_t Upload(const std::string& content) {
    const std::string path = root.Put("upload.zip", content);
    Value::Map description;
    description.SetString("file_name", "upload.zip");
    return ResponseActions::HubrikFileApiConsumer::Upload(Transaction(), path, description,
                                                          "upload.zip");
  }

  std::unique_ptr<CountedTransaction> transaction_;
  size_t made_ = 0;
};

TEST_F(HubrikFileApiTest, ChunksCoverTheFileAndTheFinishNamesTheTransitHash) {
  struct Case {
    size_t length;
    size_t chunks;
  };
  for (const Case& c :
       {Case{0, 0}, Case{kApiChunk, 1}, Case{3 * kApiChunk, 3}, Case{3 * kApiChunk + 1, 4}}) {
    SCOPED_TRACE(c.length);
    transaction_.reset();
    FileApiServer server(kApiChunk);
    UseHosts({server.Url()});
    const std::string content = FileApiContent(c.length);
    LogCapture log;
    ASSERT_EQ(Upload(content), 0);
    const auto files = server.Files();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_TRUE(files.begin()->second == content);
    EXPECT_EQ(server.Refused(), 0u);
    EXPECT_EQ(server.Count("PUT", "/api/hubrik/uploads/"), c.chunks);
    const auto seen = server.Seen();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(HeaderValue(seen.front().head, "Content-Type"), "application/json");
    Value::Map description;
    ASSERT_EQ(description.ParseJson(seen.front().body, false), 0);
    std::string name;
    description.GetString("file_name", name);
    EXPECT_EQ(name, "upload.zip");
    for (const HttpSeen& request : seen) {
      EXPECT_EQ(HeaderValue(request.head, "Authorization"), std::string("ApiKey ") + kApiKey);
      EXPECT_EQ(HeaderValue(request.head, "Norvane-Api-Version"), "2023-06-01");
      if (request.method == "PUT") {
        EXPECT_EQ(HeaderValue(request.head, "Content-Type"), "application/octet-stream");
        EXPECT_LE(request.body.size(), kApiChunk);
      }
    }
    // The transaction keeps the finished upload's id, stored.
    EXPECT_TRUE(Transaction().done);
    EXPECT_EQ(Transaction().fileId, files.begin()->first);
    Value::Map stored;
    ASSERT_EQ(ResponseActions::LoadStateFile(Transaction().directory, stored), 0);
    std::string fileId;
    stored.GetString("file_id", fileId);
    EXPECT_EQ(fileId, files.begin()->first);
    for (const std::string& line : log.Lines())
      EXPECT_EQ(line.find(kApiKey), std::string::npos) << line;
  }
}

// What the server answers instead, and what the upload then does.
TEST_F(HubrikFileApiTest, AnswersOfTheServerDecideRetriesAndResults) {
  struct Case {
    const char* name;
    std::vector<FileApiFault> faults;
    int32_t result;
    size_t starts;  // start requests seen
    uint32_t busy;
    uint32_t expired;
  };
  const std::string tooMuch(10485761, ' ');
  const Case cases[] = {
      {"429 on a chunk sends it again", {{"PUT", "/1", 429}}, 0, 1, 1, 0},
      {"429 on the start", {{"POST", "uploads", 429, 2}}, 0, 3, 2, 0},
      {"410 on a chunk restarts the upload", {{"PUT", "/2", 410}}, 0, 2, 0, 1},
      {"410 on the finish restarts it", {{"POST", "upload-1", 410}}, 0, 2, 0, 1},
      {"the third expiry ends it", {{"PUT", "/0", 410, 3}}, -278, 3, 0, 3},
      {"500 on the only host", {{"POST", "uploads", 500, 5}}, -30, 1, 0, 0},
      {"401 on the start", {{"POST", "uploads", 401, 5}}, -15, 1, 0, 0},
      {"403 on a chunk", {{"PUT", "/1", 403, 5}}, -15, 1, 0, 0},
      {"401 on the finish", {{"POST", "upload-1", 401, 5}}, -15, 1, 0, 0},
      {"chunk size 0 is a failed start",
       {{"POST", "uploads", 200, 1, "{\"upload_id\":\"z\",\"chunk_size\":0}"}},
       0,
       2,
       1,
       0},
      {"503 on a chunk retries after a wait", {{"PUT", "/1", 503}}, 0, 2, 1, 0},
      {"429 on the finish is a failure", {{"POST", "upload-1", 429}}, 0, 2, 1, 0},
      {"a start reply that is not JSON", {{"POST", "uploads", 200, 1, "not json"}}, -3, 1, 0, 0},
      {"a start reply without upload_id",
       {{"POST", "uploads", 200, 1, "{\"chunk_size\":5}"}},
       -7,
       1,
       0,
       0},
      {"a start reply over 10 MiB", {{"POST", "uploads", 200, 1, tooMuch}}, -10, 1, 0, 0},
  };
  const std::string content = FileApiContent(3 * kApiChunk + 10);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    transaction_.reset();
    FileApiServer server(kApiChunk, Faults(c.faults));
    UseHosts({server.Url()});
    const int32_t result = Upload(content);
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(
        server.Count("POST", "/api/hubrik/uploads") - server.Count("POST", "/api/hubrik/uploads/"),
        c.starts);
    EXPECT_EQ(Transaction().serverBusyCount, c.busy);
    EXPECT_EQ(Transaction().uploadExpiredCount, c.expired);
    EXPECT_EQ(server.Refused(), 0u) << "every chunk hash and transit hash held";
    if (c.result == 0) {
      const auto files = server.Files();
      ASSERT_EQ(files.size(), 1u);
      EXPECT_TRUE(files.begin()->second == content);
      EXPECT_EQ(Transaction().fileId, files.begin()->first);
    } else {
      EXPECT_TRUE(server.Files().empty());
      EXPECT_FALSE(Transaction().done);
    }
  }
}

TEST_F(HubrikFileApiTest, ChunkResentAfter429KeepsItsNumberAndHash) {
  FileApiServer server(kApiChunk, Faults({{"PUT", "/1", 429, 2}}));
  UseHosts({server.Url()});
  ASSERT_EQ(Upload(FileApiContent(2 * kApiChunk + 3)), 0);
  std::vector<std::string> hashes;
  for (const HttpSeen& request : server.Seen())
    if (request.method == "PUT" && request.target == "/api/hubrik/uploads/upload-1/1")
      hashes.push_back(HeaderValue(request.head, "x-chunk-sha2"));
  ASSERT_EQ(hashes.size(), 3u);
  EXPECT_EQ(hashes[0], hashes[1]);
  EXPECT_EQ(hashes[0], hashes[2]);
  EXPECT_EQ(Transaction().serverBusyCount, 2u);
}

// Every host is tried once, then one busy answer is counted and the wait comes, then the first
// host again; an expiry restarts on the host it happened on.
TEST_F(HubrikFileApiTest, HostsAreTriedInTurnBeforeAWait) {
  FileApiServer first(kApiChunk, Faults({{"POST", "uploads", 503, 2}}));
  FileApiServer second(kApiChunk, Faults({{"POST", "uploads", 503, 1}, {"PUT", "/0", 410, 1}}));
  FileApiServer third(kApiChunk, Faults({{"POST", "uploads", 503, 1}}));
  UseHosts({first.Url(), second.Url(), third.Url()});
  ASSERT_EQ(Upload(FileApiContent(1500)), 0);
  // first: 503, (wait) 503; second: 503, then a start whose chunk expires and one that finishes.
  EXPECT_EQ(first.Count("POST", "/api/hubrik/uploads"), 2u);
  EXPECT_EQ(
      second.Count("POST", "/api/hubrik/uploads") - second.Count("POST", "/api/hubrik/uploads/"),
      3u);
  EXPECT_EQ(third.Count("POST", "/api/hubrik/uploads"), 1u);
  EXPECT_EQ(second.Files().size(), 1u);
  EXPECT_EQ(Transaction().serverBusyCount, 1u);
  EXPECT_EQ(Transaction().uploadExpiredCount, 1u);
}

TEST_F(HubrikFileApiTest, TheTransactionEndsTheUploadAtItsBusyLimit) {
  FileApiServer server(kApiChunk, Faults({{"POST", "uploads", 429, 5}}));
  UseHosts({server.Url()});
  Transaction().serverBusyCount = CountedTransaction::kMaxBusyCount;
  EXPECT_EQ(Upload(FileApiContent(10)), -17);
  EXPECT_EQ(server.Count("POST", "/api/hubrik/uploads"), 1u);
  EXPECT_EQ(Transaction().serverBusyCount, CountedTransaction::kMaxBusyCount + 1);
}

// The id the server names stays one segment below the uploads route, whatever it holds.
TEST_F(HubrikFileApiTest, TheUploadIdIsOnePathSegment) {
  struct Case {
    const char* id;
    const char* segment;
  };
  for (const Case& c : {Case{"../x", "%2E%2E%2Fx"}, Case{"a b?c#d", "a%20b%3Fc%23d"},
                        Case{"..", "%2E%2E"}, Case{"plain-id_7~", "plain-id_7~"}}) {
    SCOPED_TRACE(c.id);
    transaction_.reset();
    Value::Map reply;
    reply.SetString("upload_id", c.id);
    reply.SetU32("chunk_size", 1000);
    const std::string start = reply.ToJson();
    FileApiServer server(kApiChunk, [start](const HttpSeen& request, size_t) -> HttpReply {
      if (request.method == "POST" && request.target == "/api/hubrik/uploads")
        return {200, start, ""};
      return {200, "{}", ""};
    });
    UseHosts({server.Url()});
    ASSERT_EQ(Upload(FileApiContent(1500)), 0);
    const std::string base = std::string("/api/hubrik/uploads/") + c.segment;
    std::vector<std::string> targets;
    for (const HttpSeen& request : server.Seen()) targets.push_back(request.target);
    EXPECT_EQ(targets, (std::vector<std::string>{"/api/hubrik/uploads", base + "/0", base + "/1", base}));
  }
}

TEST_F(HubrikFileApiTest, NothingToSendOrNowhereToSendIt) {
  Value::Map description;
  EXPECT_EQ(ResponseActions::HubrikFileApiConsumer::Upload(Transaction(), root.Path() + "/none",
                                                           description, "none"),
            -79);
  UseHosts({});
  EXPECT_EQ(Upload("x"), -232);
}

// A stop during a long wait ends the upload at once; the test mode's hook picks the short wait.
TEST_F(HubrikFileApiTest, WaitsEndAtAStopAndFollowTheTestMode) {
  ResponseActions::State().timings.uploadWaitMs = 600000;
  {
    FileApiServer server(kApiChunk, Faults({{"POST", "uploads", 429, 1000}}));
    UseHosts({server.Url()});
    std::atomic<int32_t> result{1};
    std::thread uploader([&] { result = Upload(FileApiContent(10)); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (server.Seen().empty() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    const auto stoppedAt = std::chrono::steady_clock::now();
    ResponseActions::State().stopFlag.store(true);
    ResponseActions::State().wakeEvent.SignalStop();
    uploader.join();
    EXPECT_EQ(result.load(), -243);
    EXPECT_LT(std::chrono::steady_clock::now() - stoppedAt, std::chrono::seconds(10));
    Value::Map stored;
    EXPECT_EQ(ResponseActions::LoadStateFile(Transaction().directory, stored), 0)
        << "the transaction is kept";
  }
  ResponseActions::State().stopFlag.store(false);
  ResponseActions::State().wakeEvent.Reset();
  transaction_.reset();
  ResponseActions::SetTestModeReader([] { return true; });
  FileApiServer server(kApiChunk, Faults({{"POST", "uploads", 429, 1}}));
  UseHosts({server.Url()});
  EXPECT_EQ(Upload(FileApiContent(10)), 0);
  ResponseActions::SetTestModeReader(nullptr);
}

}  // namespace
