#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include "Executables.h"
#include "LeafFrames.h"
#include "Log.h"
#include "ReturnPadsStore.h"
#include "SymbfileWriter.h"
#include "TestServer.h"
#include "Upload.h"
#include "support/LocalHttp.h"
#include "support/Uploads.h"

namespace symbolizer {
namespace {

using json = nlohmann::json;
const symbols::FileID kUploadFile{0x0102030405060708ULL, 0x1112131415161718ULL};

using testing::Exchange;
using testing::ManyRangesFile;
using testing::Parse;
using testing::RangesFile;
using testing::Reply;
using testing::ServiceWritingTo;

std::string ReturnPadsFile(uint64_t address) {
  ::symbfile::ReturnPadV1 pad;
  pad.set_setelfva(address);
  pad.add_func(0);
  pad.add_file(1);
  pad.add_line(7);
  symbols::testsupport::SymbfileWriter w;
  w.Header().StringTable({"f", "u.c"}).ReturnPad(pad);
  return w.Compressed();
}

class UploadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    trovex::testserver::Options options;
    options.apiKeys = {"good"};
    server_ = trovex::testserver::Server::Start(options);
    for (const char* alias : {"profiling-stackframes", "profiling-symbols-private", "profiling-returnpads-private"}) {
      server_->SetAlias(alias, alias);
    }
    symbolizer_ = ServiceWritingTo(server_->Url());
    auto upload = configureUploadServer(trovex::Context::Background(), symbolizer_);
    ASSERT_TRUE(upload.ok()) << upload.error().Message();
    upload_ = std::move(upload.value());
    serving_ = std::thread([this] { (void)upload_->Serve(); });
  }
  void TearDown() override {
    if (upload_) upload_->Close();
    if (serving_.joinable()) serving_.join();
  }

  Reply Send(const std::string& method, const std::string& path, const std::vector<std::string>& headers,
             const std::string& body, bool withLength = true) {
    std::string req = method + " " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n";
    for (const auto& h : headers) req += h + "\r\n";
    if (withLength) req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    req += "\r\n" + body;
    return Parse(Exchange(upload_->Address(), req));
  }
  std::vector<std::string> PadHeaders(const std::string& key = "good") {
    return {"FileID: " + kUploadFile.Base64(), "Authorization: APIKey " + key, "FilePart: 0"};
  }

  std::unique_ptr<trovex::testserver::Server> server_;
  std::shared_ptr<Service> symbolizer_;
  std::unique_ptr<http::Server> upload_;
  std::thread serving_;
};

TEST_F(UploadTest, BadHeadersAreAnsweredWithTheirCodes) {
  const std::string id = "FileID: " + kUploadFile.Base64(), key = "Authorization: APIKey good";
  struct Case {
    std::string path;
    std::vector<std::string> headers;
    int status;
    std::string code;
  } cases[] = {
      {"/api/symbols-ranges", {key}, 400, "1000"},
      {"/api/symbols-ranges", {"FileID: !!", key}, 400, "1002"},
      {"/api/symbols-ranges", {id, "Authorization: ApiKey good"}, 400, "1001"},
      {"/api/symbols-ranges", {id, "Authorization: Bearer good"}, 400, "1001"},
      {"/api/symbols-ranges", {id}, 400, "1001"},
      {"/api/symbols-returnpads", {id, key}, 400, "1010"},
      {"/api/symbols-returnpads", {id, key, "FilePart: 100"}, 400, "1010"},
      {"/api/symbols-returnpads", {id, key, "FilePart: 1", "FileParts: 0"}, 400, "1011"},
      {"/api/symbols-returnpads", {id, key, "FilePart: 1", "FileParts: x"}, 400, "1011"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + (c.headers.empty() ? "" : c.headers.back()));
    Reply r = Send("POST", c.path, c.headers, "body");
    EXPECT_EQ(r.status, c.status) << r.raw;
    EXPECT_EQ(r.body["error"]["code"], c.code) << r.raw;
    EXPECT_EQ(r.body["error"]["text"], apierror::CodeText(c.code));
    EXPECT_EQ(r.body["success"], false);
    EXPECT_EQ(r.body["uuid"].get<std::string>().size(), 36u);
  }
  EXPECT_EQ(server_->RequestCount(), 0u);  // nothing reached the database
}

TEST_F(UploadTest, ReturnPadLengthsAreCheckedBeforeTheBody) {
  struct Case {
    std::string header;
    std::string internal;
  } cases[] = {{"Content-Length: 103809025", "too large"}, {"Content-Length: 0", "too large"},
               {"Transfer-Encoding: chunked", "missing"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    auto headers = PadHeaders();
    headers.push_back(c.header);
    Reply r = Send("POST", "/api/symbols-returnpads", headers, "", false);
    EXPECT_EQ(r.status, 400) << r.raw;
    EXPECT_EQ(r.body["error"]["code"], "1009") << r.raw;
  }
  // The largest allowed length passes the header checks (the body is then short: 1007).
  http::Request request;
  request.headers = {{"content-length", "103809024"}, {"filepart", "0"}};
  uint64_t length = 0;
  EXPECT_FALSE(getLength(request, length));
  EXPECT_EQ(length, 103809024u);
}

TEST_F(UploadTest, AReturnPadsUploadIsStoredAndSymbolized) {
  std::string data = ReturnPadsFile(0x7000);
  for (const char* method : {"POST", "PUT"}) {
    Reply r = Send(method, "/api/symbols-returnpads", PadHeaders(), data);
    EXPECT_EQ(r.status, 200) << r.raw;
    EXPECT_NE(r.raw.find("Content-Type: application/json"), std::string::npos);
    EXPECT_EQ(r.raw.substr(r.raw.find("\r\n\r\n") + 4), "{\"success\":true,\"error\":{}}\n");
  }
  EXPECT_TRUE(server_->Document(kStackFramesIndex, symbols::FrameID{kUploadFile, 0x7000}.String()));
  EXPECT_TRUE(server_->Document(kReturnPadsIndex, ReturnPadsDocumentID(kUploadFile, 0)));
}

TEST_F(UploadTest, AnUploadThatIsNotASymbolFileLeavesNoPartStored) {
  Reply r = Send("POST", "/api/symbols-returnpads", PadHeaders(), "not a symbol file");
  EXPECT_EQ(r.status, 400) << r.raw;
  EXPECT_EQ(r.body["error"]["code"], "1008");
  EXPECT_FALSE(server_->Document(kReturnPadsIndex, ReturnPadsDocumentID(kUploadFile, 0)));
  Reply ranges = Send("POST", "/api/symbols-ranges", {"FileID: " + kUploadFile.Base64(), "Authorization: APIKey good"}, "junk");
  EXPECT_EQ(ranges.body["error"]["code"], "1008") << ranges.raw;
}

TEST_F(UploadTest, ARangesUploadWithARefusedKeyIsTold401) {
  const std::string ranges = RangesFile(0x1000, "main");
  Reply bad = Send("POST", "/api/symbols-ranges", {"FileID: " + kUploadFile.Base64(), "Authorization: APIKey bad"}, ranges);
  EXPECT_EQ(bad.status, 401) << bad.raw;
  EXPECT_EQ(bad.body["error"]["code"], "1001");
  EXPECT_EQ(server_->DocumentCount(kPrivateSymbolsIndex), 0u);
  Reply good = Send("POST", "/api/symbols-ranges", {"FileID: " + kUploadFile.Base64(), "Authorization: APIKey good"}, ranges);
  EXPECT_EQ(good.status, 200) << good.raw;
  EXPECT_EQ(server_->DocumentCount(kPrivateSymbolsIndex), 1u);
}

TEST_F(UploadTest, HealthRoutesAnswerGetOnly) {
  for (const char* path : {"/health/live", "/health/ready", "/health/ready?full=1"}) {
    Reply r = Send("GET", path, {}, "");
    EXPECT_EQ(r.status, 200) << path << r.raw;
    EXPECT_EQ(r.body, json::object());
  }
  for (const char* method : {"POST", "PUT", "DELETE"}) EXPECT_EQ(Send(method, "/health/live", {}, "").status, 405) << method;
  EXPECT_EQ(Send("GET", "/elsewhere", {}, "").status, 404);
  const std::string head = Exchange(upload_->Address(), "HEAD /health/ready HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(head.rfind("HTTP/1.1 200", 0), 0u) << head;
  EXPECT_NE(head.find("Content-Length: 3\r\n"), std::string::npos) << head;
  EXPECT_EQ(head.substr(head.find("\r\n\r\n") + 4), "") << "a reply to HEAD has no body";
}

// A key the database refuses is answered before the body, which the client never sends.
TEST_F(UploadTest, AnUploadWithARefusedKeyIsAnsweredBeforeItsBody) {
  for (const char* path : {"/api/symbols-ranges", "/api/symbols-returnpads"}) {
    SCOPED_TRACE(path);
    const int fd = testing::ConnectTcp(upload_->Address());
    ASSERT_GE(fd, 0);
    std::string head = std::string("POST ") + path + " HTTP/1.1\r\nHost: x\r\nFileID: " + kUploadFile.Base64() +
                       "\r\nAuthorization: APIKey bad\r\nFilePart: 0\r\nContent-Length: 50000000\r\n\r\n";
    ASSERT_EQ(send(fd, head.data(), head.size(), MSG_NOSIGNAL), ssize_t(head.size()));
    timeval tv{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) > 0;) out.append(buf, size_t(n));
    close(fd);
    Reply r = Parse(out);
    EXPECT_EQ(r.status, 401) << out;
    EXPECT_EQ(r.body["error"]["code"], "1001") << out;
  }
  EXPECT_EQ(server_->DocumentCount(kPrivateSymbolsIndex), 0u);
}

// A failed range upload keeps none of its ranges: the file was cut, or it holds a range that
// would cover other functions' addresses.
TEST_F(UploadTest, AFailedRangesUploadLeavesNothing) {
  const std::string many = ManyRangesFile(2000, 150);  // several zstd blocks: the cut leaves whole ones
  auto withRange = [](uint64_t base, uint64_t length, uint32_t depth) {
    symbols::testsupport::SymbfileWriter w;
    w.Header();
    for (int i = 0; i < 4; ++i) {
      ::symbfile::RangeV1 range;
      range.set_setelfva(0x1000 + 16 * uint64_t(i));
      range.set_length(0x10);
      range.set_funcstr("f");
      w.Range(range);
    }
    ::symbfile::RangeV1 bad;
    bad.set_setelfva(base);
    bad.set_length(length);
    bad.set_depth(depth);
    bad.set_funcstr("bad");
    w.Range(bad);
    return w.Compressed();
  };
  auto bulkRequests = [this] {
    size_t n = 0;
    for (const auto& r : server_->Requests()) n += r.path.find("_bulk") != std::string::npos ? 1 : 0;
    return n;
  };
  struct Case {
    std::string name, body, message;
    bool writtenBeforeTheFailure;
  } cases[] = {
      {"cut", many.substr(0, many.size() * 2 / 3), "", true},
      {"huge", withRange(0x9000, uint64_t{1} << 40, 0), "larger than any function", false},
      {"overlapping", withRange(0x1018, 0x10, 0), "overlap", false},
      {"wrapping", withRange(~uint64_t{0} - 4, 0x10, 0), "larger than any function", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t bulksBefore = bulkRequests();
    Reply r = Send("POST", "/api/symbols-ranges", {"FileID: " + kUploadFile.Base64(), "Authorization: APIKey good"}, c.body);
    EXPECT_EQ(r.status, 400) << r.raw;
    EXPECT_EQ(r.body["error"]["code"], "1004") << r.raw;
    EXPECT_EQ(server_->DocumentCount(kPrivateSymbolsIndex), 0u);
    if (c.writtenBeforeTheFailure) {
      EXPECT_GT(bulkRequests(), bulksBefore) << "the whole blocks before the cut were not written";
    }
  }
  // Nested ranges at another depth are no overlap.
  Reply nested = Send("POST", "/api/symbols-ranges", {"FileID: " + kUploadFile.Base64(), "Authorization: APIKey good"},
                      withRange(0x1010, 0x8, 1));
  EXPECT_EQ(nested.status, 200) << nested.raw;
  EXPECT_EQ(server_->DocumentCount(kPrivateSymbolsIndex), 5u);
}

// Documents the database refused make the reply an error; the log has a few lines for them,
// not one per document.
TEST(UploadRefusalTest, RefusedDocumentsAreReportedAndLoggedInBrief) {
  trovex::testserver::Options options;
  options.apiKeys = {"good"};
  auto db = trovex::testserver::Server::Start(options);  // no aliases: every write is refused
  auto symbolizer = ServiceWritingTo(db->Url());
  auto made = configureUploadServer(trovex::Context::Background(), symbolizer);
  ASSERT_TRUE(made.ok()) << made.error().Message();
  auto upload = std::move(made.value());
  std::thread serving([&] { (void)upload->Serve(); });
  std::mutex logMutex;
  size_t refusalLines = 0;
  log::SetSink([&](std::string_view line) {
    std::lock_guard lock(logMutex);
    refusalLines += line.find("BulkIndexer failure") != std::string_view::npos;
  });
  const std::string body = ManyRangesFile(300);
  std::string request = "POST /api/symbols-ranges HTTP/1.1\r\nHost: x\r\nConnection: close\r\nFileID: " +
                        kUploadFile.Base64() + "\r\nAuthorization: APIKey good\r\nContent-Length: " +
                        std::to_string(body.size()) + "\r\n\r\n" + body;
  Reply r = Parse(Exchange(upload->Address(), request));
  log::SetSink(nullptr);
  EXPECT_EQ(r.status, 400) << r.raw;
  EXPECT_EQ(r.body["success"], false) << r.raw;
  EXPECT_EQ(r.body["error"]["code"], "1000") << r.raw;
  EXPECT_EQ(db->DocumentCount(kPrivateSymbolsIndex), 0u);
  EXPECT_GT(refusalLines, 0u);
  EXPECT_LE(refusalLines, WriteRecord::kLoggedOneByOne + 10);
  upload->Close();
  serving.join();
}

// Protobuf's complaint about a name that is not UTF-8 is a record of the service's log.
TEST_F(UploadTest, ABadNameIsLoggedInTheServiceFormat) {
  std::mutex logMutex;
  std::vector<std::string> lines;
  log::SetSink([&](std::string_view line) {
    std::lock_guard lock(logMutex);
    lines.emplace_back(line);
  });
  Reply r = Send("POST", "/api/symbols-ranges", {"FileID: " + kUploadFile.Base64(), "Authorization: APIKey good"},
                 RangesFile(0x1000, "bad\xff\xfename"));
  log::SetSink(nullptr);
  EXPECT_EQ(r.status, 400) << r.raw;
  bool found = false;
  for (const auto& line : lines) {
    if (line.find("UTF-8") != std::string::npos) {
      found = true;
      EXPECT_NE(line.find("component=protobuf"), std::string::npos) << line;
      EXPECT_EQ(line.rfind("time=", 0), 0u) << line;
    }
  }
  EXPECT_TRUE(found) << "no record of the refused name";
}

TEST(ErrorRecordTest, ARepeatedErrorIsKeptOnce) {
  ErrorRecord record;
  record.Track("a");
  record.Track("b");
  record.Track("a");
  EXPECT_EQ(record.Text(), "a\nb");
}

}  // namespace
}  // namespace symbolizer

namespace symbolizer {
namespace {

TEST(StoringSlotsTest, OnePer256MiBOfTheBudgetAndAtLeastOne) {
  const uint64_t mib = 1 << 20;
  const std::vector<std::pair<uint64_t, int>> cases = {{0, 1}, {256 * mib - 1, 1}, {256 * mib, 1}, {512 * mib, 2}, {1024 * mib, 4}};
  for (auto [budget, slots] : cases) EXPECT_EQ(StoringSlots(budget), slots) << budget;
}

TEST_F(UploadTest, ARangesUploadStreamsAChunkedBody) {
  const std::string data = RangesFile(0x2000, "chunked");
  std::string chunked;
  for (size_t at = 0; at < data.size(); at += 5) {
    std::string piece = data.substr(at, 5);
    char size[16];
    std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
    chunked += size + piece + "\r\n";
  }
  chunked += "0\r\n\r\n";
  Reply r = Send("POST", "/api/symbols-ranges",
                 {"FileID: " + kUploadFile.Base64(), "Authorization: APIKey good", "Transfer-Encoding: chunked"}, chunked, false);
  EXPECT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(server_->DocumentCount(kPrivateSymbolsIndex), 1u);
}

// With one storing slot, a second return-pads upload waits for it, then gives up with 503 and 1000.
TEST_F(UploadTest, ReturnPadUploadsWaitForAStoringSlot) {
  auto routes = MakeUploadRoutes(trovex::Context::Background(), symbolizer_, nullptr, UploadLimits{1, std::chrono::milliseconds(300)});
  auto made = http::Server::ListenTCP("127.0.0.1:0", routes.handler, UploadServerOptions(routes));
  ASSERT_TRUE(made.ok());
  auto limited = std::move(made.value());
  std::thread serving([&] { (void)limited->Serve(); });
  const std::string address = limited->Address();
  const std::string data = ReturnPadsFile(0x7100);
  std::string head = "POST /api/symbols-returnpads HTTP/1.1\r\nHost: x\r\nConnection: close\r\n";
  for (const auto& h : PadHeaders()) head += h + "\r\n";
  head += "Content-Length: " + std::to_string(data.size()) + "\r\n\r\n";

  // The first upload takes the slot and holds it while its body is incomplete; its debug line
  // says when it has the slot, however long the machine takes to get there.
  const auto level = log::GetLevel();
  log::SetLevel(log::Level::Debug);
  std::atomic<bool> slotTaken{false};
  log::SetSink([&](std::string_view record) {
    if (record.find("Processing uploaded return pads") != std::string_view::npos) slotTaken = true;
  });
  std::promise<std::string> firstReply;
  std::promise<void> release;
  std::thread first([&] {
    std::string bytes = head + data.substr(0, data.size() / 2);
    int fd = testing::ConnectTcp(address);
    if (fd < 0) {
      firstReply.set_value("connect failed");
      return;
    }
    (void)send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    release.get_future().wait();
    std::string rest = data.substr(data.size() / 2);
    (void)send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) > 0;) out.append(buf, size_t(n));
    close(fd);
    firstReply.set_value(out);
  });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!slotTaken && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  log::SetSink(nullptr);
  log::SetLevel(level);
  EXPECT_TRUE(slotTaken.load()) << "the first upload never took the slot";
  const auto start = std::chrono::steady_clock::now();
  Reply waited = Parse(Exchange(address, head + data));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(250));
  EXPECT_EQ(waited.status, 503) << waited.raw;
  EXPECT_EQ(waited.body["error"]["code"], "1000") << waited.raw;
  release.set_value();
  auto reply = firstReply.get_future();
  Reply done = Parse(reply.get());
  EXPECT_EQ(done.status, 200) << done.raw;
  first.join();
  // The slot is free again.
  EXPECT_EQ(Parse(Exchange(address, head + data)).status, 200);
  limited->Close();
  serving.join();
}

}  // namespace
}  // namespace symbolizer
