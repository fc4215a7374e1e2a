#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "Buffer.h"
#include "ManifestSignature.h"
#include "support/ArtifactServer.h"
#include "support/ScratchDir.h"

namespace {

constexpr int kRunKeyTestBits = 2048;

bool SignedByKept(const ManifestKey& signer, const std::string& publicPem) {
  const std::string manifest = "{\"manifest_version\":\"1.0.0\"}";
  const std::string signature = ArtifactTestKit::Sign(signer, manifest);
  std::string used;
  return Artifacts::VerifyManifestSignature(Buffer(manifest), Buffer(signature), publicPem, used) ==
             StatusCode::Success &&
         used == publicPem;
}

std::string EcPrivatePem() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  BIO* out = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(out, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  const long length = BIO_get_mem_data(out, &data);
  std::string pem(data, static_cast<size_t>(length));
  BIO_free(out);
  EVP_PKEY_free(key);
  return pem;
}

TEST(RunArtifactKeyTest, AMissingKeyIsMadeOwnerOnlyAndReusedByTheNextRun) {
  ScratchDir dir;
  const std::string path = dir / "run-artifact-key.pem";
  ManifestKey first, second;
  std::string error;
  ASSERT_TRUE(RunArtifacts::KeptKey(path, kRunKeyTestBits, first, error)) << error;
  struct stat st{};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(access((path + ".partial").c_str(), F_OK), -1) << "the partial file stays";
  EXPECT_EQ(ReadWhole(path), first.privatePem);
  EXPECT_TRUE(SignedByKept(first, first.publicPem));

  ASSERT_TRUE(RunArtifacts::KeptKey(path, kRunKeyTestBits, second, error)) << error;
  EXPECT_EQ(second.privatePem, first.privatePem);
  EXPECT_EQ(second.publicPem, first.publicPem);
  // What the second run signs verifies with the key the first run's configuration names.
  EXPECT_TRUE(SignedByKept(second, first.publicPem));
  EXPECT_FALSE(SignedByKept(ArtifactTestKit::MakeKey(kRunKeyTestBits), first.publicPem));
}

TEST(RunArtifactKeyTest, AFileThatHoldsNoRsaPrivateKeyIsRefusedAndLeftAsItIs) {
  const struct {
    const char* name;
    std::string content;
  } cases[] = {
      {"empty", ""},
      {"text", "not a key\n"},
      {"public half only", ArtifactTestKit::MakeKey(kRunKeyTestBits).publicPem},
      {"elliptic-curve key", EcPrivatePem()},
      {"far too large", std::string(256 * 1024, 'A')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    const std::string path = dir.Put("key.pem", c.content, 0600);
    ManifestKey key;
    std::string error;
    EXPECT_FALSE(RunArtifacts::KeptKey(path, kRunKeyTestBits, key, error));
    EXPECT_NE(error.find(path), std::string::npos) << error;
    EXPECT_TRUE(key.privatePem.empty());
    EXPECT_EQ(ReadWhole(path), c.content);
  }
}

TEST(RunArtifactKeyTest, APlaceWhereNoKeyCanBeKeptIsReported) {
  ScratchDir dir;
  const struct {
    const char* name;
    std::string path;
  } cases[] = {
      {"missing folder", dir / "absent/key.pem"},
      {"a folder", dir.Path()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ManifestKey key;
    std::string error;
    EXPECT_FALSE(RunArtifacts::KeptKey(c.path, kRunKeyTestBits, key, error));
    EXPECT_FALSE(error.empty());
    EXPECT_TRUE(key.privatePem.empty());
  }
  EXPECT_EQ(access((dir / "absent").c_str(), F_OK), -1);
}

}  // namespace
