#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <dirent.h>
#include <memory>
#include <string>
#include <vector>

#include "CloudTestPeer.h"
#include "CompressLib.h"
#include "CryptoLib.h"
#include "StringLib.h"

namespace {

struct SampleKeys {
  std::string publicPem;
  std::string privatePem;
};

SampleKeys MakeSampleKeys() {
  SampleKeys keys;
  EVP_PKEY* key = EVP_RSA_gen(2048);
  EXPECT_NE(key, nullptr);
  BIO* pub = BIO_new(BIO_s_mem());
  BIO* priv = BIO_new(BIO_s_mem());
  PEM_write_bio_PUBKEY(pub, key);
  PEM_write_bio_PrivateKey(priv, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long length = BIO_get_mem_data(pub, &data);
  keys.publicPem.assign(data, static_cast<size_t>(length));
  length = BIO_get_mem_data(priv, &data);
  keys.privatePem.assign(data, static_cast<size_t>(length));
  BIO_free(pub);
  BIO_free(priv);
  EVP_PKEY_free(key);
  return keys;
}

const SampleKeys& TestSampleKeys() {
  static const SampleKeys keys = MakeSampleKeys();
  return keys;
}

std::string EntryOf(const std::string& package, const std::string& name) {
  CompressLib::BufferList entries;
  if (CompressLib::ZipExtractFromFile(package, name, entries) != StatusCode::Success ||
      entries.empty())
    return "<none>";
  return std::string(reinterpret_cast<const char*>(entries[0]->GetData()), entries[0]->GetSize());
}

// What a receiver holding the private key reads out of a package's sample.
std::string DecryptSample(const std::string& package) {
  Value::Map data;
  EXPECT_EQ(data.ParseJson(EntryOf(package, "data.json"), false), StatusCode::Success);
  std::string encryption;
  data.GetString("encryption", encryption);
  std::vector<uint8_t> wrapped;
  EXPECT_EQ(StringLib::Base64Decode(encryption, wrapped), StatusCode::Success);
  Buffer cipher;
  cipher.Assign(wrapped.data(), wrapped.size());
  Buffer plain;
  EXPECT_EQ(CryptoLib::Instance().RsaDecryptOaep(TestSampleKeys().privatePem, cipher, plain),
            StatusCode::Success);
  Value::Map metadata;
  EXPECT_EQ(metadata.ParseJson(std::string(reinterpret_cast<const char*>(plain.GetData()),
                                           plain.GetSize()),
                               false),
            StatusCode::Success);
  std::string keyText, ivText;
  metadata.GetString("key", keyText);
  metadata.GetString("iv", ivText);
  std::vector<uint8_t> key, iv;
  StringLib::Base64Decode(keyText, key);
  StringLib::Base64Decode(ivText, iv);
  EXPECT_EQ(key.size(), 32u);
  EXPECT_EQ(iv.size(), 16u);
  if (key.size() != 32 || iv.size() != 16) return "<bad key>";
  Buffer encrypted(EntryOf(package, "sample.bin"));
  Buffer sample;
  EXPECT_EQ(CryptoLib::Instance().DecryptAes256Cbc(key.data(), iv.data(), encrypted, sample),
            StatusCode::Success);
  return std::string(reinterpret_cast<const char*>(sample.GetData()), sample.GetSize());
}

size_t FilesIn(const std::string& folder) {
  size_t count = 0;
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) return 0;
  while (const dirent* entry = readdir(dir)) {
    if (entry->d_name[0] != '.') ++count;
  }
  closedir(dir);
  return count;
}

class SampleCollectionTest : public ::testing::Test {
 protected:
  SampleCollectionTest() {
    FillCloudSettings(settings, peer);
    settings.sampleCollection = true;
    settings.productionSampleBytesPerHour = 1000000;
    settings.diagnosticSampleBytesPerHour = 1000000;
    settings.maxSampleSizeBytes = 64;
    settings.sampleCollectionKey = TestSampleKeys().publicPem;
    sink = peer.AddServer([](const HttpSeen&) { return HttpReply{200, "", ""}; });
    cloud = std::make_unique<CloudServices>(peer.Environment());
    cloud->Configure(&settings);
  }

  // The reputation service asks for the file named by "file.path" once.
  void AskFor(const std::string& entryJson) {
    peer.SetReply(200, R"({"conclusion":"none","to_collect":[)" + entryJson + "]}");
  }
  std::string Wanted(const std::string& extra = "") {
    return R"({"alert_field":"file.path","upload_url":")" + sink->Url() + R"(/put/1")" + extra +
           "}";
  }
  Value::Map AlertFor(const std::string& path) {
    Value::Map alert;
    alert.SetAtPath("file.path", true, path);
    alert.SetAtPath("process.name", true, "evil");
    return alert;
  }
  // Checks the alert synchronously and uploads what was collected; the package the sink got.
  std::string CollectAndUpload(const Value::Map& alert,
                               const std::vector<SampleSource>& sources = {}) {
    cloud->CheckAlert(AlertSourceRules, "r1", alert, false, sources, true);
    if (cloud->QueuedCollections() != 1) return "";
    EXPECT_TRUE(cloud->UploadOnePass());
    const auto seen = sink->Seen();
    if (seen.empty()) return "";
    EXPECT_EQ(seen.back().method, "PUT");
    EXPECT_EQ(seen.back().target, "/put/1");
    return peer.dir.Put("received-" + std::to_string(seen.size()) + ".zip", seen.back().body);
  }

  CloudTestPeer peer;
  PolicyCloudServices settings;
  std::unique_ptr<HttpTestServer> sink;
  std::unique_ptr<CloudServices> cloud;
};

TEST_F(SampleCollectionTest, PackagesDecryptToTheFileOrChunkOrExplainWhyNot) {
  const std::string text = "plain text, not an executable";
  const std::string pattern = "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR";  // 33 bytes
  const std::string textFile = peer.dir.Put("notes.txt", text);
  const std::string patternFile = peer.dir.Put("eicar.com", pattern);
  const std::string bigFile = peer.dir.Put("big.txt", std::string(65, 'b'));
  const std::string maxFile = peer.dir.Put("max.txt", std::string(64, 'm'));
  const std::string fifo = peer.dir / "fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    const char* name;
    std::string path;
    std::string extra;
    std::string sample;  // empty: an error.txt is expected
    std::string error;
    uint64_t size;
  };
  const std::vector<Case> cases = {
      {"whole text file", textFile, "", text, "", text.size()},
      {"file of the maximum size", maxFile, "", std::string(64, 'm'), "", 64},
      {"file over the maximum", bigFile, "", "", "File too big", 65},
      {"chunk", patternFile, R"(,"is_chunk_upload":true,"offset":4,"length":8)",
       pattern.substr(4, 8), "", 33},
      {"chunk up to the end", patternFile, R"(,"is_chunk_upload":true,"offset":25,"length":8)",
       pattern.substr(25, 8), "", 33},
      {"chunk one byte over", patternFile, R"(,"is_chunk_upload":true,"offset":26,"length":8)",
       "", "Cannot read requested chunk, file too small", 33},
      {"chunk over the maximum", patternFile,
       R"(,"is_chunk_upload":true,"offset":0,"length":1000000000)", "",
       "Cannot read requested chunk, file too small", 33},
      {"chunk of a text file", textFile, R"(,"is_chunk_upload":true,"offset":0,"length":4)", "",
       "Not executable file", text.size()},
      {"fifo", fifo, "", "", "Failed to read the file: Invalid file", 0},
      {"missing file", peer.dir / "gone", "", "", "Failed to read the file: I/O error", 0},
  };
  for (const Case& c : cases) {
    AskFor(Wanted(c.extra));
    const auto started = std::chrono::steady_clock::now();
    const std::string package = CollectAndUpload(AlertFor(c.path));
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10)) << c.name;
    ASSERT_FALSE(package.empty()) << c.name;
    Value::Map data, alert;
    ASSERT_EQ(data.ParseJson(EntryOf(package, "data.json"), false), StatusCode::Success) << c.name;
    uint64_t size = 99;
    data.GetU64("full_file_size", size);
    EXPECT_EQ(size, c.size) << c.name;
    std::string path;
    data.GetString("full_file_path", path);
    EXPECT_EQ(path, c.path) << c.name;
    ASSERT_EQ(alert.ParseJson(EntryOf(package, "alert.json"), false), StatusCode::Success);
    std::string name;
    alert.GetAtPath("process.name", name);
    EXPECT_EQ(name, "evil");
    EXPECT_TRUE(alert.Contains("remaining_hourly_bytes_quota")) << c.name;
    if (c.error.empty()) {
      EXPECT_EQ(EntryOf(package, "error.txt"), "<none>") << c.name;
      EXPECT_EQ(DecryptSample(package), c.sample) << c.name;
    } else {
      EXPECT_EQ(EntryOf(package, "error.txt"), c.error) << c.name;
      EXPECT_EQ(EntryOf(package, "sample.bin"), "<none>") << c.name;
      std::string encryption = "x";
      data.GetString("encryption", encryption);
      EXPECT_EQ(encryption, "") << c.name;
    }
    EXPECT_EQ(cloud->QueuedCollections(), 0u);
    EXPECT_EQ(FilesIn(cloud->SampleDirectory()), 0u) << c.name << ": temporary files left";
  }
}

TEST_F(SampleCollectionTest, ChunkAboveTheSampleMaximumIsRefusedBeforeReading) {
  const std::string file = peer.dir.Put("long.com", "X5O!" + std::string(200, 'z'));
  AskFor(Wanted(R"(,"is_chunk_upload":true,"offset":0,"length":100)"));
  const std::string package = CollectAndUpload(AlertFor(file));
  ASSERT_FALSE(package.empty());
  EXPECT_EQ(EntryOf(package, "error.txt"), "File too big");
}

TEST_F(SampleCollectionTest, SourcesAndStagedCopiesAreUsedBeforeTheDisk) {
  const std::string pattern = "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR";
  AskFor(Wanted());
  // The caller's content for the field wins over the path in the alert.
  const std::string package =
      CollectAndUpload(AlertFor("/nowhere/at/all"),
                       {{"file.path", "/other", std::make_shared<Buffer>(pattern)}});
  ASSERT_FALSE(package.empty());
  EXPECT_EQ(DecryptSample(package), pattern);

  // The asynchronous path stages the content and collects from the staged copy.
  cloud->CheckAlert(AlertSourceBehavior, "", AlertFor("/nowhere/either"), false,
                    {{"other.field", "/nowhere/either", std::make_shared<Buffer>(pattern)}},
                    false);
  ASSERT_TRUE(cloud->ProcessOnePass());
  ASSERT_EQ(cloud->QueuedCollections(), 1u);
  ASSERT_TRUE(cloud->UploadOnePass());
  const auto seen = sink->Seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(DecryptSample(peer.dir.Put("staged.zip", seen.back().body)), pattern);
  EXPECT_EQ(FilesIn(cloud->SampleDirectory()), 0u);
}

TEST_F(SampleCollectionTest, RefusedQuotaSendsNothingAndLaterSmallerSamplesStillGo) {
  settings.productionSampleBytesPerHour = 40;
  cloud->Configure(&settings);
  const std::string large = peer.dir.Put("large.txt", std::string(50, 'l'));
  const std::string small = peer.dir.Put("small.txt", std::string(30, 's'));
  AskFor(Wanted());
  cloud->CheckAlert(AlertSourceRules, "r1", AlertFor(large), false, {}, true);
  EXPECT_EQ(cloud->QueuedCollections(), 0u);
  EXPECT_EQ(FilesIn(cloud->SampleDirectory()), 0u);
  const std::string package = CollectAndUpload(AlertFor(small));
  ASSERT_FALSE(package.empty());
  EXPECT_EQ(DecryptSample(package), std::string(30, 's'));
  Value::Map alert;
  ASSERT_EQ(alert.ParseJson(EntryOf(package, "alert.json"), false), StatusCode::Success);
  uint64_t remaining = 0;
  alert.GetAtPath("remaining_hourly_bytes_quota.production", remaining);
  EXPECT_EQ(remaining, 10u);
  // The allowance is spent until its hour has passed.
  cloud->CheckAlert(AlertSourceRules, "r1", AlertFor(small), false, {}, true);
  EXPECT_EQ(cloud->QueuedCollections(), 0u);
  peer.now += 3600 * 1000 + 1;
  cloud->CheckAlert(AlertSourceRules, "r1", AlertFor(small), false, {}, true);
  EXPECT_EQ(cloud->QueuedCollections(), 1u);
}

TEST_F(SampleCollectionTest, InvalidKeyTextIsNamedInTheErrorText) {
  settings.sampleCollectionKey = "-----BEGIN PUBLIC KEY-----\nnot a key\n-----END PUBLIC KEY-----\n";
  cloud->Configure(&settings);
  AskFor(Wanted());
  const std::string package = CollectAndUpload(AlertFor(peer.dir.Put("a.txt", "abc")));
  ASSERT_FALSE(package.empty());
  EXPECT_EQ(EntryOf(package, "error.txt"),
            "RSA encryption failed: Provided public key was invalid\nEncryption key:\n\"" +
                settings.sampleCollectionKey + "\"");
  EXPECT_EQ(FilesIn(cloud->SampleDirectory()), 0u);
}

TEST_F(SampleCollectionTest, UploadUrlsOtherThanHttpsAreDropped) {
  AskFor(R"({"alert_field":"file.path","upload_url":"http://127.0.0.1:9/put"},)"
         R"({"alert_field":"file.path","upload_url":"file:///etc/passwd"})");
  cloud->CheckAlert(AlertSourceRules, "r1", AlertFor(peer.dir.Put("b.txt", "abc")), false, {},
                    true);
  EXPECT_EQ(cloud->QueuedCollections(), 0u);
  EXPECT_TRUE(sink->Seen().empty());
}

TEST_F(SampleCollectionTest, FullCollectionQueueCollectsNothingMore) {
  const std::string file = peer.dir.Put("c.txt", "abc");
  AskFor(Wanted());
  for (int i = 0; i < 51; ++i) cloud->CheckAlert(AlertSourceRules, "r1", AlertFor(file), false, {}, true);
  EXPECT_EQ(cloud->QueuedCollections(), 50u);
  EXPECT_EQ(FilesIn(cloud->SampleDirectory()), 50u);
  cloud->StopWorkers();
  EXPECT_EQ(cloud->QueuedCollections(), 0u);
  EXPECT_EQ(FilesIn(cloud->SampleDirectory()), 0u);
}

}  // namespace
