#include <gtest/gtest.h>

#include "ArtifactEntry.h"
#include "ArtifactFixture.h"
#include "ArtifactIdentifiers.h"
#include "ArtifactManager.h"
#include "ManifestSignature.h"
#include "Value.h"

namespace {

using ArtifactTestKit::MakeKey;
using ArtifactTestKit::Sign;

std::string FromHex(const std::string& hex) {
  std::string bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes.push_back(static_cast<char>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  }
  return bytes;
}

TEST(ManifestSignatureTest, ConfiguredKeyThenBuiltIn) {
  const ManifestKey builtIn = MakeKey(4096);
  const ManifestKey configured = MakeKey();
  Artifacts::SetBuiltInManifestKey(builtIn.publicPem);
  const std::string manifest = R"({"manifest_version":"1"})";
  std::string flipped = manifest;
  flipped[3] ^= 1;
  struct Case {
    const char* name;
    std::string key;
    std::string data;
    std::string signature;
    int32_t status;
    std::string used;
  } cases[] = {
      {"empty key: the built-in key decides", "", manifest, Sign(builtIn, manifest), 0,
       builtIn.publicPem},
      {"not PEM: the built-in key decides", "garbage", manifest, Sign(builtIn, manifest), 0,
       builtIn.publicPem},
      {"not PEM and not the maker's signature", "garbage", manifest, Sign(configured, manifest),
       -219, ""},
      {"one flipped byte", configured.publicPem, flipped, Sign(configured, manifest), -219, ""},
      {"the configured key verifies", configured.publicPem, manifest, Sign(configured, manifest),
       0, configured.publicPem},
      {"a maker's manifest under another configured key", configured.publicPem, manifest,
       Sign(builtIn, manifest), 0, builtIn.publicPem},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string used;
    EXPECT_EQ(static_cast<int32_t>(Artifacts::VerifyManifestSignature(
                  Buffer(c.data), Buffer(c.signature), c.key, used)),
              c.status);
    EXPECT_EQ(used, c.used);
  }
  // A broken built-in key reports the key failure.
  Artifacts::SetBuiltInManifestKey("-----BEGIN PUBLIC KEY-----AAAA-----END PUBLIC KEY-----");
  std::string used;
  EXPECT_EQ(Artifacts::VerifyManifestSignature(Buffer(manifest), Buffer(Sign(builtIn, manifest)),
                                               "", used),
            StatusCode::InvalidPublicKey);
  Artifacts::SetBuiltInManifestKey("");
  EXPECT_EQ(Artifacts::BuiltInManifestKey().size(), 786u);
}

TEST(ArtifactDecodeTest, Rc4Vectors) {
  struct Case {
    const char* key;
    const char* plain;
    const char* cipherHex;
  } cases[] = {
      {"Key", "Plaintext", "BBF316E8D940AF0AD3"},
      {"Wiki", "pedia", "1021BF0420"},
      {"Secret", "Attack at dawn", "45A01F645FC35B383552544B9BF5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    Artifacts::SetRc4Key(c.key);
    ArtifactManifestEntry entry;
    entry.identifier = "x";
    entry.encryption = kEncryptionRc4;
    entry.compression = kCompressionNone;
    entry.decodedSize = strlen(c.plain);
    entry.decodedSha256 = ArtifactTestKit::Sha256(c.plain);
    Buffer encoded(FromHex(c.cipherHex));
    Buffer decoded;
    ASSERT_EQ(Artifacts::DecodeInPlace(entry, encoded, decoded), StatusCode::Success);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(decoded.GetData()), decoded.GetSize()),
              c.plain);
  }
  Artifacts::SetRc4Key("");
  EXPECT_EQ(Artifacts::Rc4Key().size(), 256u);
}

TEST(ArtifactDecodeTest, EncodingsAndChecks) {
  const std::string content(5000, 'q');
  struct Case {
    const char* name;
    bool zlib;
    bool rc4;
    int32_t compression;  // as the entry claims
    int32_t encryption;
    int64_t sizeDelta;
    bool badDigest;
    int32_t status;
  } cases[] = {
      {"zlib and RC4", true, true, kCompressionZlib, kEncryptionRc4, 0, false, 0},
      {"zlib only", true, false, kCompressionZlib, kEncryptionNone, 0, false, 0},
      {"plain", false, false, kCompressionNone, kEncryptionNone, 0, false, 0},
      {"unknown compression (gzip)", true, false, kCompressionUnknown, kEncryptionNone, 0, false,
       -9},
      {"unknown encryption", false, true, kCompressionNone, kEncryptionUnknown, 0, false, -37},
      {"inflates to more than claimed", true, false, kCompressionZlib, kEncryptionNone, -1, false,
       -74},
      {"inflates to less than claimed", true, true, kCompressionZlib, kEncryptionRc4, 1, false,
       -74},
      {"plain of another size", false, false, kCompressionNone, kEncryptionNone, 1, false, -74},
      {"decoded digest differs", true, true, kCompressionZlib, kEncryptionRc4, 0, true, -24},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ArtifactManifestEntry entry;
    entry.compression = c.compression;
    entry.encryption = c.encryption;
    entry.decodedSize = static_cast<uint64_t>(static_cast<int64_t>(content.size()) + c.sizeDelta);
    entry.decodedSha256 = ArtifactTestKit::Sha256(c.badDigest ? content + "x" : content);
    // Upper-case digests match too.
    for (char& ch : entry.decodedSha256) ch = static_cast<char>(toupper(ch));
    Buffer encoded(ArtifactTestKit::Encode({content, c.zlib, c.rc4}));
    Buffer decoded;
    EXPECT_EQ(static_cast<int32_t>(Artifacts::DecodeInPlace(entry, encoded, decoded)), c.status);
    if (c.status == 0) {
      EXPECT_EQ(decoded.GetSize(), content.size());
    }
  }
}

TEST(ArtifactDecodeTest, EncodedChecks) {
  ArtifactManifestEntry entry;
  const std::string bytes = "served bytes";
  entry.encodedSize = bytes.size();
  entry.encodedSha256 = ArtifactTestKit::Sha256(bytes);
  EXPECT_EQ(Artifacts::CheckEncoded(entry, Buffer(bytes)), StatusCode::Success);
  EXPECT_EQ(Artifacts::CheckEncoded(entry, Buffer(bytes.substr(1))), StatusCode::DataSizeIncorrect);
  EXPECT_EQ(Artifacts::CheckEncoded(entry, Buffer("served bytez")), StatusCode::HashMismatch);
}

TEST(ArtifactDecodeTest, EntryParse) {
  const ServedArtifact artifact{"{}"};
  const std::string good = ArtifactTestKit::EntryJson("e", artifact);
  struct Case {
    const char* name;
    std::string json;
    bool parses;
    int32_t compression;
    int32_t encryption;
  } cases[] = {
      {"complete", "{" + good + "}", true, kCompressionZlib, kEncryptionRc4},
      {"gzip and rc4 in lower case parse as unknown",
       R"({"e":{"relative_url":"/a","decoded_sha256":"00","decoded_size":1,"encoded_sha256":"00",)"
       R"("encoded_size":1,"compression_algorithm":"gzip","encryption_algorithm":"rc4"}})",
       true, kCompressionUnknown, kEncryptionUnknown},
      {"no encoded_size",
       R"({"e":{"relative_url":"/a","decoded_sha256":"00","decoded_size":1,"encoded_sha256":"00",)"
       R"("compression_algorithm":"none","encryption_algorithm":"none"}})",
       false, 0, 0},
      {"negative size",
       R"({"e":{"relative_url":"/a","decoded_sha256":"00","decoded_size":-1,"encoded_sha256":"00",)"
       R"("encoded_size":1,"compression_algorithm":"none","encryption_algorithm":"none"}})",
       false, 0, 0},
      {"absent", R"({"other":{}})", false, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Value::Map artifacts;
    ASSERT_EQ(artifacts.ParseJson(c.json, false), StatusCode::Success);
    const auto entry = Artifacts::ParseManifestEntry("e", artifacts);
    ASSERT_EQ(entry != nullptr, c.parses);
    if (entry) {
      EXPECT_EQ(entry->compression, c.compression);
      EXPECT_EQ(entry->encryption, c.encryption);
    }
  }
}

TEST(ArtifactDecodeTest, IdentifierTable) {
  std::vector<std::string> global, user;
  Artifacts::ListIdentifiers(1, global);
  Artifacts::ListIdentifiers(2, user);
  EXPECT_EQ(global.size(), 15u);
  EXPECT_EQ(global.front(), "endpointelf-v1-model");
  EXPECT_EQ(global.back(), "production-rules-linux-v1");
  EXPECT_EQ(user.size(), 5u);
  EXPECT_FALSE(Artifacts::IsRequired("diagnostic-configuration-v1"));
  EXPECT_TRUE(Artifacts::IsRequired("production-rules-linux-v1"));
  EXPECT_EQ(Artifacts::GetKind("invalid-artifact-identifier"), 0);
  EXPECT_EQ(Artifacts::GetKind("nope"), 0);
  EXPECT_FALSE(Artifacts::IsRequired("nope"));
}

TEST(ArtifactDecodeTest, EtagFromHeaders) {
  struct Case {
    std::string headers;
    int32_t status;
    std::string etag;
  } cases[] = {
      {"HTTP/1.1 200 OK\r\nETag: \"abc\"\r\n", 0, "abc"},
      {"HTTP/1.1 200 OK\r\netag:\"x-1\"\r\nETag: \"second\"\r\n", 0, "x-1"},
      {"HTTP/1.1 200 OK\r\nEtAg:   \"abc\"\r\n", 0, "abc"},
      {"HTTP/1.1 200 OK\r\nETag: W/\"abc\"\r\n", -7, ""},
      {"HTTP/1.1 200 OK\r\nETag: \"abc\"", -7, ""},
      {"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n", -7, ""},
      {"", -2, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.headers);
    std::string etag;
    EXPECT_EQ(static_cast<int32_t>(ArtifactManager::EtagFromHeaders(c.headers, etag)), c.status);
    EXPECT_EQ(etag, c.etag);
  }
}

}  // namespace
