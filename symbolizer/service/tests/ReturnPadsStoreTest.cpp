#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "Executables.h"
#include "LeafFrames.h"
#include "ReturnPadsStore.h"
#include "Smile.h"
#include "SymbfileWriter.h"
#include "TestServer.h"

namespace symbolizer {
namespace {

using json = nlohmann::json;

const symbols::FileID kFile{0x0102030405060708ULL, 0x1112131415161718ULL};

std::string Drain(trovex::Body& body, size_t chunk, std::string* error = nullptr) {
  std::string out;
  std::string buffer(chunk, '\0');
  for (int guard = 0; guard < 100000; ++guard) {
    auto n = body.Read(buffer.data(), buffer.size());
    if (!n.ok()) {
      if (error) *error = n.error().Message();
      return out;
    }
    if (n.value() == 0) return out;
    out.append(buffer.data(), n.value());
  }
  ADD_FAILURE() << "the reader never ended";
  return out;
}

std::string StoredPart(const std::string& data, int32_t part = 0) {
  ReturnPadsFile file{std::chrono::system_clock::time_point(std::chrono::seconds(1700000000)), kFile, part, 1,
                      trovex::MakeBody(data), data.size()};
  ReturnPadsReader reader(std::move(file));
  return Drain(reader, 7);
}

TEST(ReturnPadsStoreTest, IdentifiersEndInThePartNumber) {
  std::string id0 = encodeReturnPadsID(kFile, 0), id99 = encodeReturnPadsID(kFile, 99);
  ASSERT_EQ(id0.size(), 17u);
  EXPECT_EQ(id0.substr(0, 16), kFile.Bytes());
  EXPECT_EQ(id0.back(), '\x00');
  EXPECT_EQ(id99.back(), '\x63');
  EXPECT_EQ(ReturnPadsDocumentID(kFile, 0), "AQIDBAUGBwgREhMUFRYXGAA");
  EXPECT_EQ(ReturnPadsDocumentID(kFile, 99).size(), 23u);
}

TEST(ReturnPadsStoreTest, AStoredPartHoldsTheUploadedBytesBetweenPrefixAndEnd) {
  std::string data("\x00\xff\xfb\xfa part bytes", 15);
  std::string stored = StoredPart(data, 3);
  ASSERT_GT(stored.size(), data.size() + 6);
  EXPECT_EQ(stored.substr(0, 5), std::string(":)\n\x05\xfa", 5));
  EXPECT_EQ(stored.substr(stored.size() - data.size() - 1, data.size()), data);
  EXPECT_EQ(stored.back(), '\xfb');

  std::map<std::string, std::string> seen;
  symbols::MemoryStream in(stored);
  symbols::smile::Decoder decoder(in);
  auto err = decoder.Decode([&](std::string_view key, symbols::smile::Value& value) -> symbols::Error {
    std::string text = value.text;
    if (value.kind == symbols::smile::Value::Kind::Int) text = std::to_string(value.integer);
    if (value.kind == symbols::smile::Value::Kind::Stream) {
      char buf[64];
      for (;;) {
        auto n = value.stream->Read(reinterpret_cast<uint8_t*>(buf), sizeof buf);
        if (!n.ok()) return n.error();
        if (n.value() == 0) break;
        text.append(buf, n.value());
      }
    }
    seen[std::string(key)] = text;
    return {};
  });
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(seen["Symbfile.created"], "1700000000");
  EXPECT_EQ(seen["Symbfile.part"], "3");
  EXPECT_EQ(seen["Symbfile.file.id"], kFile.Bytes());
  EXPECT_EQ(seen["Symbfile.file.id_str"], kFile.Base64());
  EXPECT_EQ(seen["Symbfile.data"], data);
}

TEST(ReturnPadsStoreTest, AnInputOfTheWrongSizeFailsTheReader) {
  struct Case {
    std::string data;
    uint64_t length;
    std::string error;
  } cases[] = {
      {"12345", 10, "unexpected input size 5, expected 10"},
      {"123456789012", 10, "unexpected input size 12, expected 10"},
  };
  for (const auto& c : cases) {
    ReturnPadsReader reader(ReturnPadsFile{std::chrono::system_clock::now(), kFile, 0, 0, trovex::MakeBody(c.data), c.length});
    std::string error;
    std::string out = Drain(reader, 1 << 16, &error);
    EXPECT_EQ(error, c.error);
    EXPECT_NE(out.back(), '\xfb');
  }
}

class ReturnPadsServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = trovex::testserver::Server::Start();
    for (const char* alias : {"profiling-stackframes"}) server_->SetAlias(alias, alias);
    auto service = tvqconfig::Service::NewService();
    ASSERT_TRUE(service.ok());
    agent::flags::FlagSet set("test");
    auto parsed = service.value()->SourceConfigurations(set, {"-E", "output.trovex.hosts=" + server_->Url()}, {});
    ASSERT_TRUE(parsed.ok()) << parsed.error().Message();
    auto client = newTrovexClient(trovex::Context::Background(), *service.value(), nullptr, "");
    ASSERT_TRUE(client.ok()) << client.error().Message();
    client_ = client.value();
  }
  void TearDown() override {
    if (client_) client_->shutdown();
  }

  std::unique_ptr<trovex::testserver::Server> server_;
  std::shared_ptr<TrovexClient> client_;
};

TEST_F(ReturnPadsServerTest, AStoredPartIsReadBackIntoStackFrames) {
  ::symbfile::ReturnPadV1 pad;
  pad.set_setelfva(0x4010);
  pad.add_func(0);
  pad.add_file(1);
  pad.add_line(12);
  symbols::testsupport::SymbfileWriter w;
  w.Header().StringTable({"main", "a.c"}).ReturnPad(pad);
  std::string stored = StoredPart(w.Compressed());
  symbols::MemoryStream in(stored);
  EXPECT_FALSE(decodeReturnPadsDocument(*client_, kFile, in));
  client_->shutdown();
  auto doc = server_->Document(kStackFramesIndex, symbols::FrameID{kFile, 0x4010}.String());
  ASSERT_TRUE(doc);
  EXPECT_EQ(json::parse(*doc)["Stackframe.function.name"], json::array({"main"}));
}

TEST_F(ReturnPadsServerTest, DataThatIsNotBinaryIsRefused) {
  std::string bytes;
  symbols::smile::Encoder encoder(bytes);
  encoder.Header();
  encoder.StartObject();
  encoder.TextASCII("Symbfile.data", "text");
  encoder.EndObject();
  symbols::MemoryStream in(bytes);
  auto err = decodeReturnPadsDocument(*client_, kFile, in);
  EXPECT_TRUE(err.Message().ends_with("unexpected type for Symbfile.data: string")) << err.Message();
}

TEST_F(ReturnPadsServerTest, NoStoredPartMeansNotFoundWithoutError) {
  auto got = indexPrivateReturnPads(*client_, kFile.Base64());
  EXPECT_FALSE(got.found);
  EXPECT_FALSE(got.error) << got.error.Message();
  auto requests = server_->Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, "/profiling-returnpads-private/_doc/" + ReturnPadsDocumentID(kFile, 0));
  EXPECT_EQ(requests[0].Header("Accept"), "application/smile");
  EXPECT_FALSE(indexPrivateReturnPads(*client_, "not an id").error.Message().empty());
}

}  // namespace
}  // namespace symbolizer
