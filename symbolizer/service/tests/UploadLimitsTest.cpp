// What one authenticated client can make the upload server hold or change: memory, the storing
// slot, the ranges other uploads stored, and what a stop leaves behind.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "Base64.h"
#include "Executables.h"
#include "LeafFrames.h"
#include "Log.h"
#include "RangeDocument.h"
#include "SymbfileWriter.h"
#include "TestServer.h"
#include "Upload.h"
#include "support/LocalHttp.h"
#include "support/Uploads.h"

namespace symbolizer {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
using testing::Exchange;
using testing::Parse;
using testing::Reply;

const symbols::FileID kUploaded{0x0102030405060708ULL, 0x1112131415161718ULL};
const symbols::FileID kNeighbour{0x2122232425262728ULL, 0x3132333435363738ULL};

std::vector<std::string> AuthHeaders(const symbols::FileID& file) {
  return {"FileID: " + file.Base64(), "Authorization: APIKey good"};
}

bool Eventually(const std::function<bool()>& done, std::chrono::seconds limit = 60s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return done();
}

// The log lines while it lives, at debug level.
class UploadLog {
 public:
  UploadLog() : level_(log::GetLevel()) {
    log::SetLevel(log::Level::Debug);
    log::SetSink([this](std::string_view line) {
      std::lock_guard lock(mutex_);
      lines_.emplace_back(line);
    });
  }
  ~UploadLog() {
    log::SetSink(nullptr);
    log::SetLevel(level_);
  }
  bool Has(const std::string& text) {
    std::lock_guard lock(mutex_);
    for (const auto& line : lines_) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }

 private:
  log::Level level_;
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

class UploadLimitsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    trovex::testserver::Options options;
    options.apiKeys = {"good"};
    db_ = trovex::testserver::Server::Start(options);
    for (const char* alias : {kStackFramesIndex, kPrivateSymbolsIndex, "profiling-returnpads-private"}) {
      db_->SetAlias(alias, alias);
    }
    symbolizer_ = testing::ServiceWritingTo(db_->Url());
    ASSERT_TRUE(symbolizer_);
  }
  void TearDown() override { Stop(); }

  void Start(UploadLimits limits = {}) {
    auto routes = MakeUploadRoutes(trovex::Context::Background(), symbolizer_, nullptr, limits);
    auto made = http::Server::ListenTCP("127.0.0.1:0", routes.handler, UploadServerOptions(routes));
    ASSERT_TRUE(made.ok()) << made.error().Message();
    server_ = std::move(made.value());
    serving_ = std::thread([this] { (void)server_->Serve(); });
  }
  void Stop() {
    if (server_) server_->Close();
    if (serving_.joinable()) serving_.join();
  }

  Reply Ranges(const symbols::FileID& file, const std::string& body) {
    return Parse(Exchange(server_->Address(), testing::UploadRequest("/api/symbols-ranges", AuthHeaders(file), body)));
  }
  std::string RangeID(const symbols::FileID& file, uint64_t start, uint32_t depth = 0) {
    std::string raw, id;
    symbols::AppendEncodeSymbolID(raw, file, start, depth);
    symbols::AppendBase64(id, reinterpret_cast<const uint8_t*>(raw.data()), raw.size());
    return id;
  }

  std::unique_ptr<trovex::testserver::Server> db_;
  std::shared_ptr<Service> symbolizer_;
  std::unique_ptr<http::Server> server_;
  std::thread serving_;
};

// count ranges of 16 bytes back to back: a few bytes each before compression, almost none after.
std::string MinimalRanges(int count) {
  symbols::testsupport::SymbfileWriter w;
  w.Header();
  for (int i = 0; i < count; ++i) {
    ::symbfile::RangeV1 range;
    if (i == 0) {
      range.set_setelfva(0x1000);
    } else {
      range.set_deltaelfva(16);
    }
    range.set_length(16);
    w.Range(range);
  }
  return w.Compressed(19);
}

TEST_F(UploadLimitsTest, ATinyBodyOfManyRangesIsRefusedPastTheMemoryLimit) {
  UploadLimits limits;
  limits.storing = 1;
  limits.memory = 1 << 20;  // 128 KiB for the ranges' spans: about 5,400 of them
  Start(limits);
  const std::string bomb = MinimalRanges(50000);
  ASSERT_LT(bomb.size(), 1024u);
  Reply refused = Ranges(kUploaded, bomb);
  EXPECT_EQ(refused.status, 413) << refused.raw;
  EXPECT_EQ(refused.body["error"]["code"], "1012") << refused.raw;
  EXPECT_EQ(refused.body["error"]["text"], apierror::CodeText("1012"));
  EXPECT_EQ(db_->DocumentCount(kPrivateSymbolsIndex), 0u) << "what was written before the refusal is undone";
  // As many ranges as the limit holds are taken.
  Reply taken = Ranges(kUploaded, MinimalRanges(2000));
  EXPECT_EQ(taken.status, 200) << taken.raw;
  EXPECT_EQ(db_->DocumentCount(kPrivateSymbolsIndex), 2000u);
}

// A body that comes a byte at a time loses the only slot after its grace; an upload beside it
// gets the slot and completes within the slot wait.
TEST_F(UploadLimitsTest, ADrippingBodyDoesNotHoldTheSlot) {
  UploadLimits limits;
  limits.storing = 1;
  limits.slotWait = 10s;
  limits.minRate = 64 << 10;
  limits.rateGrace = 300ms;
  Start(limits);
  const std::string slow = testing::ManyRangesFile(2000, 0, 0x100000);
  ASSERT_GT(slow.size(), 2000u) << "dripping the second half must outlast the slot wait";
  UploadLog log;
  std::atomic<bool> stop{false};
  std::thread dripper([&] {
    const std::string request = testing::UploadRequest("/api/symbols-ranges", AuthHeaders(kNeighbour), slow);
    const int fd = testing::ConnectTcp(server_->Address());
    if (fd < 0) return;
    const size_t half = request.size() - slow.size() / 2;
    bool ok = send(fd, request.data(), half, MSG_NOSIGNAL) == ssize_t(half);
    for (size_t at = half; ok && !stop && at < request.size(); ++at) {
      ok = send(fd, request.data() + at, 1, MSG_NOSIGNAL) == 1;
      std::this_thread::sleep_for(50ms);
    }
    close(fd);
  });
  ASSERT_TRUE(Eventually([&] { return log.Has("Processing uploaded ranges for " + kNeighbour.Base64()); }));
  const auto start = std::chrono::steady_clock::now();
  Reply normal = Ranges(kUploaded, testing::RangesFile(0x1000, "main"));
  EXPECT_EQ(normal.status, 200) << normal.raw;
  EXPECT_LT(std::chrono::steady_clock::now() - start, limits.slotWait);
  EXPECT_TRUE(db_->Document(kPrivateSymbolsIndex, RangeID(kUploaded, 0x1000)));
  EXPECT_TRUE(Eventually([&] { return log.Has("slower than 65536 bytes/s"); }));
  stop = true;
  dripper.join();
  Stop();
  EXPECT_FALSE(db_->Document(kPrivateSymbolsIndex, RangeID(kNeighbour, 0x100000))) << "the cut upload is undone";
}

TEST_F(UploadLimitsTest, RangesOverlappingStoredOnesAreRefused) {
  Start();
  const std::string first = testing::ManyRangesFile(4);  // 0x1000 to 0x1040, depth 0
  ASSERT_EQ(Ranges(kUploaded, first).status, 200);
  ASSERT_EQ(db_->DocumentCount(kPrivateSymbolsIndex), 4u);
  // A public range of the file counts as stored as well.
  db_->PutDocument(kGlobalSymbolsIndex, "public",
                   json{{"Symbol.file.id", kUploaded.Base64()}, {"Symbol.linetable.base", 0x8000}, {"Symbol.linetable.length", 0x100}}
                       .dump());
  auto withTwo = [](uint64_t a, uint64_t b, uint64_t length) {
    symbols::testsupport::SymbfileWriter w;
    w.Header();
    for (uint64_t base : {a, b}) {
      ::symbfile::RangeV1 range;
      range.set_setelfva(base);
      range.set_length(length);
      range.set_funcstr("evil");
      w.Range(range);
    }
    return w.Compressed();
  };
  struct Case {
    std::string name, body;
    int status;
    size_t documents;  // in the private index afterwards
  } cases[] = {
      {"covering the stored ones", testing::RangesFile(0x800, "evil", 1 << 20), 400, 4},
      {"into the last stored one", testing::RangesFile(0x1038, "evil"), 400, 4},
      {"into a public one", testing::RangesFile(0x80f0, "evil"), 400, 4},
      // The first is the stored document itself; the undo must leave it.
      {"a stored start, then an overlap", withTwo(0x1000, 0x1034, 0x10), 400, 4},
      {"the same file again", first, 200, 4},
      {"after the stored ones", testing::RangesFile(0x1040, "next"), 200, 5},
      {"nested, one depth in", testing::RangesFile(0x1010, "inlined", 0x8, 1), 200, 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = Ranges(kUploaded, c.body);
    EXPECT_EQ(r.status, c.status) << r.raw;
    if (c.status != 200) {
      EXPECT_EQ(r.body["error"]["code"], "1004") << r.raw;
    }
    EXPECT_EQ(db_->DocumentCount(kPrivateSymbolsIndex), c.documents);
    auto stored = db_->Document(kPrivateSymbolsIndex, RangeID(kUploaded, 0x1000));
    ASSERT_TRUE(stored);
    EXPECT_EQ(json::parse(*stored)["Symbol.function.name"], "f0");
  }
  // Another file's ranges are its own.
  EXPECT_EQ(Ranges(kNeighbour, testing::RangesFile(0x800, "other", 1 << 20)).status, 200);
}

// More stored ranges than one page of the search: the check sees them all.
TEST_F(UploadLimitsTest, TheStoredRangesAreReadPastOnePage) {
  Start();
  ASSERT_EQ(Ranges(kUploaded, testing::ManyRangesFile(1500)).status, 200);
  Reply late = Ranges(kUploaded, testing::RangesFile(0x1000 + 16 * 1499 + 8, "evil"));
  EXPECT_EQ(late.status, 400) << late.raw;
  EXPECT_EQ(db_->DocumentCount(kPrivateSymbolsIndex), 1500u);
}

// Two uploads of one file at once: the second is told so rather than checked against a store
// the first is still changing.
TEST_F(UploadLimitsTest, OneUploadOfAFileAtATime) {
  UploadLimits limits;
  limits.storing = 2;
  Start(limits);
  const std::string body = testing::ManyRangesFile(100);
  UploadLog log;
  const int fd = testing::ConnectTcp(server_->Address());
  ASSERT_GE(fd, 0);
  const std::string request = testing::UploadRequest("/api/symbols-ranges", AuthHeaders(kUploaded), body);
  const size_t half = request.size() - body.size() / 2;
  ASSERT_EQ(send(fd, request.data(), half, MSG_NOSIGNAL), ssize_t(half));
  ASSERT_TRUE(Eventually([&] { return log.Has("Processing uploaded ranges for " + kUploaded.Base64()); }));
  Reply second = Ranges(kUploaded, testing::RangesFile(0x9000, "g"));
  EXPECT_EQ(second.status, 409) << second.raw;
  EXPECT_EQ(second.body["error"]["code"], "1004") << second.raw;
  ASSERT_EQ(send(fd, request.data() + half, request.size() - half, MSG_NOSIGNAL), ssize_t(request.size() - half));
  shutdown(fd, SHUT_WR);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) > 0;) out.append(buf, size_t(n));
  close(fd);
  EXPECT_EQ(Parse(out).status, 200) << out;
  EXPECT_EQ(Ranges(kUploaded, testing::RangesFile(0x9000, "g")).status, 200);
}

// The server closed while an upload's body is half in (what the service does on SIGTERM): the
// upload is undone like a failed one before the close returns.
TEST_F(UploadLimitsTest, AStopDuringAnUploadUndoesIt) {
  Start();
  const std::string body = testing::ManyRangesFile(3000, 150);  // several blocks; the first are written
  UploadLog log;
  const int fd = testing::ConnectTcp(server_->Address());
  ASSERT_GE(fd, 0);
  const std::string request = testing::UploadRequest("/api/symbols-ranges", AuthHeaders(kUploaded), body);
  const size_t part = request.size() - body.size() / 3;
  ASSERT_EQ(send(fd, request.data(), part, MSG_NOSIGNAL), ssize_t(part));
  ASSERT_TRUE(Eventually([&] { return db_->DocumentCount(kPrivateSymbolsIndex) > 0; })) << "nothing was written";
  Stop();
  close(fd);
  EXPECT_EQ(db_->DocumentCount(kPrivateSymbolsIndex), 0u);
  EXPECT_TRUE(log.Has("ranges that a failed upload of " + kUploaded.Base64() + " had written"));
}

}  // namespace
}  // namespace symbolizer
