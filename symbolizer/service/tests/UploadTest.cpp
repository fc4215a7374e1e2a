#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <future>
#include <thread>

#include "Executables.h"
#include "LeafFrames.h"
#include "ReturnPadsStore.h"
#include "SymbfileWriter.h"
#include "TestServer.h"
#include "Upload.h"
#include "support/LocalHttp.h"

namespace symbolizer {
namespace {

using json = nlohmann::json;
const symbols::FileID kUploadFile{0x0102030405060708ULL, 0x1112131415161718ULL};

// Sends raw bytes and reads the reply until the server closes.
std::string Exchange(const std::string& address, const std::string& bytes) {
  int fd = testing::ConnectTcp(address);
  if (fd < 0) return "connect failed";
  for (size_t sent = 0; sent < bytes.size();) {
    ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += size_t(n);
  }
  shutdown(fd, SHUT_WR);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) > 0;) out.append(buf, size_t(n));
  close(fd);
  return out;
}

struct Reply {
  int status = 0;
  json body;
  std::string raw;
};

Reply Parse(const std::string& raw) {
  Reply r;
  r.raw = raw;
  if (raw.size() > 12) r.status = std::stoi(raw.substr(9, 3));
  auto at = raw.find("\r\n\r\n");
  if (at != std::string::npos) r.body = json::parse(raw.substr(at + 4), nullptr, false);
  return r;
}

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

// One range of 16 bytes.
std::string RangesFile(uint64_t address, const std::string& function) {
  ::symbfile::RangeV1 range;
  range.set_setelfva(address);
  range.set_length(0x10);
  range.set_funcstr(function);
  symbols::testsupport::SymbfileWriter w;
  w.Header().Range(range);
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
    auto service = tvqconfig::Service::NewService();
    ASSERT_TRUE(service.ok());
    agent::flags::FlagSet set("test");
    auto parsed = service.value()->SourceConfigurations(
        set, {"-E", "output.trovex.hosts=" + server_->Url(), "-E", "frame-symbolizer.host=127.0.0.1:0"}, {});
    ASSERT_TRUE(parsed.ok()) << parsed.error().Message();
    symbolizer_ = std::make_shared<Service>();
    symbolizer_->config = service.value();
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
  EXPECT_EQ(Send("POST", "/health/live", {}, "").status, 405);
  EXPECT_EQ(Send("GET", "/elsewhere", {}, "").status, 404);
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

// With one storing slot, a second return-pads upload waits for it, then gives up with 1000.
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

  // The first upload takes the slot and holds it while its body is incomplete.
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
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const auto start = std::chrono::steady_clock::now();
  Reply waited = Parse(Exchange(address, head + data));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(250));
  EXPECT_EQ(waited.status, 500) << waited.raw;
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
