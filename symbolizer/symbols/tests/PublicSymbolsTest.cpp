#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "PublicSymbols.h"
#include "StreamingGet.h"
#include "Symbfile.h"
#include "SymbfileWriter.h"
#include "TestServer.h"

namespace symbols::symbolization {
namespace {

namespace fs = std::filesystem;

const FileID kExe{0x0001020304050607ULL, 0x08090a0b0c0d0e0fULL};  // base64url AAECAwQFBgcICQoLDA0ODw
const FileID kDebug{0x1111111111111111ULL, 0x2222222222222222ULL};

class TempDir {
 public:
  TempDir() {
    char pattern[] = "/tmp/symbols-test-XXXXXX";
    path_ = ::mkdtemp(pattern);
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }
  void Write(const fs::path& rel, const std::string& data, fs::perms perms = fs::perms::owner_read | fs::perms::owner_write) const {
    fs::create_directories((path_ / rel).parent_path());
    std::ofstream(path_ / rel, std::ios::binary) << data;
    fs::permissions(path_ / rel, perms);
  }

 private:
  fs::path path_;
};

TEST(PublicSymbolsTest, ObjectPathsAndEndpoints) {
  EXPECT_EQ(kExe.Base64(), "AAECAwQFBgcICQoLDA0ODw");
  EXPECT_EQ(GetRemoteFilePath(kExe, "ranges"), "AA/EC/AAECAwQFBgcICQoLDA0ODw/ranges");
  struct Case {
    std::string endpoint;
    std::string want;  // endpoint in use, or the error
  } cases[] = {
      {"http://h:1/base", "http://h:1/base/"},
      {"http://h:1/base/", "http://h:1/base/"},
      {"http://h:1", "http://h:1/"},
      {"https://h/a/./../b//c", "https://h/b/c/"},
      {"", std::string(kDefaultEndpoint) + "/"},
      {"no url", "could not parse symbols endpoint URL 'no url': "},
  };
  for (const auto& c : cases) {
    auto client = Client::NewHTTPClient(c.endpoint, "symbolizer/1.0");
    if (c.want.starts_with("could not")) {
      ASSERT_FALSE(client.ok()) << c.endpoint;
      EXPECT_EQ(client.error().Message().rfind(c.want, 0), 0u) << client.error().Message();
      continue;
    }
    ASSERT_TRUE(client.ok()) << c.endpoint << ": " << client.error().Message();
    EXPECT_EQ((*client)->backend().GetObjectURL(kExe, "ranges"), c.want + "AA/EC/AAECAwQFBgcICQoLDA0ODw/ranges");
  }
}

std::string ReadAll(InputStream& in) {
  std::string out;
  uint8_t buf[7000];
  for (;;) {
    auto n = in.Read(buf, sizeof buf);
    EXPECT_TRUE(n.ok()) << n.error().Message();
    if (!n.ok() || *n == 0) return out;
    out.append(reinterpret_cast<char*>(buf), *n);
  }
}

class PublicSymbolsServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    trovex::testserver::Options options;
    options.symbolsDir = dir_.path();
    server_ = trovex::testserver::Server::Start(options);
    auto client = Client::NewHTTPClient(server_->Url() + "/symbols", "symbolizer/8.19.25");
    ASSERT_TRUE(client.ok()) << client.error().Message();
    client_ = *client;
  }
  void Put(const FileID& file, const std::string& name, const std::string& data) {
    dir_.Write(GetRemoteFilePath(file, name), data);
  }

  TempDir dir_;
  std::unique_ptr<trovex::testserver::Server> server_;
  std::shared_ptr<Client> client_;
};

TEST_F(PublicSymbolsServerTest, ReturnPadsStreamIntoTheReader) {
  ::symbfile::ReturnPadV1 pad;
  pad.set_setelfva(0x4010);
  pad.add_func(0);
  pad.add_file(1);
  pad.add_line(12);
  testsupport::SymbfileWriter w;
  w.Header().StringTable({"main", "a.c"}).ReturnPad(pad);
  Put(kExe, "returnpads", w.Compressed());

  auto stream = client_->GetReturnPadsAsStream(kExe);
  ASSERT_TRUE(stream.ok()) << stream.error().Message();
  auto reader = symbfile::Reader::NewReaderCloser(std::move(*stream));
  ASSERT_TRUE(reader.ok()) << reader.error().Message();
  auto m = (*reader)->Next();
  ASSERT_TRUE(m.ok() && m->pad) << (m.ok() ? "no pad" : m.error().Message());
  EXPECT_EQ(m->pad->Base(), 0x4010u);
  std::vector<std::string_view> names;
  m->pad->FileNames(names);
  EXPECT_EQ(names, (std::vector<std::string_view>{"a.c"}));
  auto end = (*reader)->Next();
  ASSERT_TRUE(end.ok());
  EXPECT_TRUE(end->End());
  EXPECT_FALSE((*reader)->Close());

  auto requests = server_->Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, "/symbols/AA/EC/AAECAwQFBgcICQoLDA0ODw/returnpads");
  EXPECT_EQ(requests[0].Header("User-Agent"), "symbolizer/8.19.25");
}

TEST_F(PublicSymbolsServerTest, LargeObjectsArriveWhole) {
  std::mt19937 rng(3);
  std::string data(3 << 20, '\0');
  for (char& c : data) c = char(rng() % 16);  // compressible, still several MiB of output
  Put(kExe, "ranges", testsupport::ZstdCompress(data));
  auto stream = client_->GetPublicObjectStream(kExe, "ranges");
  ASSERT_TRUE(stream.ok()) << stream.error().Message();
  EXPECT_EQ(ReadAll(**stream), data);
  EXPECT_FALSE((*stream)->Close());
}

TEST_F(PublicSymbolsServerTest, Failures) {
  // Missing object: a not-found failure.
  auto missing = client_->GetReturnPadsAsStream(kExe);
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(IsNotFoundError(missing.error()));
  EXPECT_EQ(missing.error().Message(), "failed to get AA/EC/AAECAwQFBgcICQoLDA0ODw/returnpads: not found");
  EXPECT_TRUE(IsNotFoundError(Error::Wrap(missing.error(), "context: ")));
  EXPECT_FALSE(IsNotFoundError(Error::Flatten(missing.error(), "context: ")));

  // Server failure: not a not-found.
  Put(kExe, "returnpads", testsupport::SymbfileWriter().Header().Compressed());
  server_->InjectFault(trovex::testserver::Fault::Status(500).On("GET", "/symbols/"));
  auto failed = client_->GetReturnPadsAsStream(kExe);
  ASSERT_FALSE(failed.ok());
  EXPECT_FALSE(IsNotFoundError(failed.error()));
  EXPECT_EQ(failed.error().Message(), "error getting AA/EC/AAECAwQFBgcICQoLDA0ODw/returnpads: HTTP code 500");
  auto after = client_->GetReturnPadsAsStream(kExe);
  EXPECT_TRUE(after.ok());

  // Missing metadata behind the ranges: an ordinary failure; missing ranges: a not-found one.
  auto noMeta = client_->GetResolvedRangesAsStream(kExe);
  ASSERT_FALSE(noMeta.ok());
  EXPECT_FALSE(IsNotFoundError(noMeta.error()));
  EXPECT_EQ(noMeta.error().Message(),
            "could not resolve symbols: failed to get AA/EC/AAECAwQFBgcICQoLDA0ODw/metadata.json: not found");
  Put(kExe, "metadata.json", "{\"version\":1,\"symbolFileReferences\":{\"dwarfFileID\":\"" + kDebug.Base64() + "\"}}");
  auto noRanges = client_->GetResolvedRangesAsStream(kExe);
  ASSERT_FALSE(noRanges.ok());
  EXPECT_TRUE(IsNotFoundError(noRanges.error()));
  Put(kDebug, "ranges", testsupport::SymbfileWriter().Header().Compressed());
  EXPECT_TRUE(client_->GetResolvedRangesAsStream(kExe).ok());
}

TEST_F(PublicSymbolsServerTest, MetadataDocuments) {
  std::string standard = FileID{0xfbffffffffffffffULL, 0xfeffffffffffff00ULL}.Base64();
  for (char& c : standard) c = c == '-' ? '+' : c == '_' ? '/' : c;
  struct Case {
    std::string doc;
    std::string error;  // empty: parses
  } cases[] = {
      {"{\"version\":1,\"symbolFileReferences\":{}}", "unexpected input size (expected 16 bytes): 0"},
      {"{\"version\":1,\"symbolFileReferences\":{\"dwarfFileID\":\"" + standard + "\"},\"other\":[1]}", ""},
      {"{\"version\":\"x\"}", "does not have the requested type"},
      {"[]", "does not have the requested type"},
  };
  for (const auto& c : cases) {
    Put(kExe, "metadata.json", c.doc);
    auto id = client_->ResolveDebugFileID(kExe);
    if (c.error.empty()) {
      ASSERT_TRUE(id.ok()) << id.error().Message();
      EXPECT_EQ(*id, (FileID{0xfbffffffffffffffULL, 0xfeffffffffffff00ULL}));
    } else {
      ASSERT_FALSE(id.ok()) << c.doc;
      EXPECT_NE(id.error().Message().find(c.error), std::string::npos) << id.error().Message();
    }
  }
}

TEST_F(PublicSymbolsServerTest, RouteServesOnlyFilesBelowItsFolder) {
  dir_.Write("a/obj", "content");
  fs::path outside = dir_.path().parent_path() / (dir_.path().filename().string() + "-secret");
  std::ofstream(outside) << "secret";
  struct Case {
    std::string path;
    int status;
    std::string body;
  } cases[] = {
      {"/symbols/a/obj", 200, "content"},
      {"/symbols/a/missing", 404, ""},
      {"/symbols/a", 404, ""},  // a folder
      {"/symbols/%2e%2e/" + outside.filename().string(), 404, ""},
      {"/symbols/a/%2e%2e/a/obj", 404, ""},
      {"/symbols/", 404, ""},
  };
  for (const auto& c : cases) {
    trovex::Reply reply = trovex::StreamingGet(server_->Url() + c.path, trovex::Header());
    ASSERT_FALSE(reply.error) << reply.error.Message();
    auto body = trovex::ReadAll(*reply.response->body);
    EXPECT_EQ(reply.response->statusCode, c.status) << c.path;
    ASSERT_TRUE(body.ok());
    if (c.status == 200) {
      EXPECT_EQ(*body, c.body);
    }
    reply.response->body->Close();
  }
  fs::remove(outside);
}

TEST(TarnwellTest, Candidates) {
  TempDir dir;
  const auto exec = fs::perms::owner_all;
  const std::string target = "target/x86_64-unknown-linux-musl/release/tarnwell";
  dir.Write("home/sampwick/" + target, "x", exec);
  dir.Write("work/tarnwell", "x", exec);
  dir.Write("plain/tarnwell", "x");  // not executable
  dir.Write("sampwick/" + target, "x", exec);
  fs::create_directories(dir.path() / "sampwick/a/b");
  const fs::path p = dir.path();
  struct Case {
    std::optional<std::string> home;
    std::optional<fs::path> cwd;
    fs::path want;
  } cases[] = {
      {(p / "home").string(), p / "work", p / "home/sampwick" / target},
      {std::string(), p / "work", p / "work/tarnwell"},
      {std::nullopt, p / "plain", {}},
      {std::nullopt, p / "sampwick/a/b", p / "sampwick" / target},
      {std::nullopt, std::nullopt, {}},
      {(p / "home").string(), std::nullopt, p / "home/sampwick" / target},
  };
  for (const auto& c : cases) EXPECT_EQ(FindTarnwell(c.home, c.cwd), c.want) << c.want;
}

}  // namespace
}  // namespace symbols::symbolization
