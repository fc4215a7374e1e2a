#include "Hash.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "File.h"
#include "support/ScratchDir.h"

namespace {

const std::string kMillionA(1000000, 'a');
const std::string k448Bits = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";

struct Vector {
  int32_t algorithm;
  const std::string* input;
  const char* hex;
};

const std::string kEmpty;
const std::string kAbc = "abc";

// FIPS 180 and RFC 1321 test vectors.
const Vector kVectors[] = {
    {Hash::Md5, &kEmpty, "d41d8cd98f00b204e9800998ecf8427e"},
    {Hash::Md5, &kAbc, "900150983cd24fb0d6963f7d28e17f72"},
    {Hash::Md5, &kMillionA, "7707d6ae4e027c70eea2a935c2296f21"},
    {Hash::Sha1, &kEmpty, "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
    {Hash::Sha1, &kAbc, "a9993e364706816aba3e25717850c26c9cd0d89d"},
    {Hash::Sha1, &k448Bits, "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
    {Hash::Sha1, &kMillionA, "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
    {Hash::Sha256, &kEmpty, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {Hash::Sha256, &kAbc, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {Hash::Sha256, &k448Bits, "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    {Hash::Sha256, &kMillionA, "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    {Hash::Sha512, &kEmpty,
     "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce"
     "47d0d13c5d85f2b0ff8318d2877eec2f63b931bd47417a81a538327af927da3e"},
    {Hash::Sha512, &kAbc,
     "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
     "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f"},
};

TEST(HashTest, PublishedVectorsWholeAndInPieces) {
  for (const auto& v : kVectors) {
    auto whole = Hash::Create(v.algorithm);
    ASSERT_EQ(whole->Update(v.input->data(), v.input->size()), StatusCode::Success);
    std::string hex;
    ASSERT_EQ(whole->FinalHex(hex), StatusCode::Success);
    EXPECT_EQ(hex, v.hex) << v.algorithm << " " << v.input->size();

    auto pieces = Hash::Create(v.algorithm);
    for (size_t at = 0; at < v.input->size(); at += 997)
      ASSERT_EQ(pieces->Update(v.input->data() + at, std::min<size_t>(997, v.input->size() - at)),
                StatusCode::Success);
    std::string bytes;
    ASSERT_EQ(pieces->Final(bytes), StatusCode::Success);
    EXPECT_EQ(bytes.size() * 2, hex.size());
    ASSERT_EQ(pieces->FinalHex(hex), StatusCode::Success);
    EXPECT_EQ(hex, v.hex);
  }
}

TEST(HashTest, FinalIsKeptAndClosesTheComputation) {
  auto hash = PlatformHash::CreateSha256();
  ASSERT_TRUE(hash);
  EXPECT_EQ(hash->Update(nullptr, 3), StatusCode::InvalidParameter);
  EXPECT_EQ(hash->Update("ab", 0), StatusCode::Success);
  EXPECT_EQ(hash->Update("abc", 3), StatusCode::Success);
  std::string first, second;
  ASSERT_EQ(hash->FinalHex(first), StatusCode::Success);
  EXPECT_EQ(hash->Update("x", 1), StatusCode::InvalidState);
  ASSERT_EQ(hash->FinalHex(second), StatusCode::Success);
  EXPECT_EQ(first, second);
  EXPECT_EQ(first, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(HashTest, UnknownAlgorithmIsRefused) {
  for (int32_t code : {0, 5, -1}) {
    auto hash = Hash::Create(code);
    ASSERT_TRUE(hash);
    std::string out = "untouched";
    EXPECT_EQ(hash->Update("a", 1), StatusCode::InvalidState);
    EXPECT_EQ(hash->Final(out), StatusCode::InvalidState);
    EXPECT_EQ(out, "untouched");
  }
}

TEST(HashTest, ComputeDigestsFillsOnlyWhatWasSelected) {
  DigestSet digests{"m", "s", "t"};
  EXPECT_EQ(Hash::ComputeDigests("abc", 3, digests, false, false, true), StatusCode::Success);
  EXPECT_EQ(digests.md5, "m");
  EXPECT_EQ(digests.sha1, "s");
  EXPECT_EQ(digests.sha256, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

  EXPECT_EQ(Hash::ComputeDigests("", 0, digests, true, true, false), StatusCode::Success);
  EXPECT_EQ(digests.md5, "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(digests.sha1, "da39a3ee5e6b4b0d3255bfef95601890afd80709");

  EXPECT_EQ(Hash::ComputeDigests(nullptr, 3, digests, true, true, true),
            StatusCode::InvalidParameter);
  EXPECT_EQ(Hash::ComputeDigests("abc", 3, digests, false, false, false),
            StatusCode::InvalidParameter);
}

class HashFileTest : public ::testing::Test {
 protected:
  ScratchDir dir;
};

TEST_F(HashFileTest, OnePassEqualsSeparateDigests) {
  std::string content(3 * 8192 + 17, '\0');
  std::mt19937 random(7);
  for (auto& c : content) c = static_cast<char>(random());
  const std::string path = dir.Put("data", content);

  DigestSet together, apart;
  ASSERT_EQ(Hash::HashFile(path, together, true, true, true), StatusCode::Success);
  ASSERT_EQ(Hash::ComputeDigests(content.data(), content.size(), apart, true, false, false),
            StatusCode::Success);
  ASSERT_EQ(Hash::ComputeDigests(content.data(), content.size(), apart, false, true, false),
            StatusCode::Success);
  ASSERT_EQ(Hash::ComputeDigests(content.data(), content.size(), apart, false, false, true),
            StatusCode::Success);
  EXPECT_EQ(together.md5, apart.md5);
  EXPECT_EQ(together.sha1, apart.sha1);
  EXPECT_EQ(together.sha256, apart.sha256);
  EXPECT_EQ(together.md5.size(), 32u);
  EXPECT_EQ(together.sha1.size(), 40u);
  EXPECT_EQ(together.sha256.size(), 64u);

  DigestSet empty;
  ASSERT_EQ(Hash::HashFile(dir.Put("empty", ""), empty, true, false, true), StatusCode::Success);
  EXPECT_EQ(empty.md5, "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(empty.sha1, "");
  EXPECT_EQ(empty.sha256, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST_F(HashFileTest, PathsThatCannotBeHashed) {
  for (const auto& c : UnreadablePaths(dir)) {
    DigestSet digests;
    EXPECT_EQ(Hash::HashFile(c.path, digests, true, true, true), c.expected) << c.path;
    EXPECT_EQ(digests.sha256, "");
  }
  DigestSet digests;
  EXPECT_EQ(Hash::HashFile(dir.Put("a", "x"), digests, false, false, false),
            StatusCode::InvalidParameter);
  File closed;
  EXPECT_EQ(Hash::HashDescriptor(closed, digests, true, true, true, false),
            StatusCode::InvalidParameter);
  EXPECT_EQ(Hash::HashOpenFileData(closed, {}, false), StatusCode::InvalidParameter);
  EXPECT_EQ(Hash::HashOpenFileData(closed, {nullptr, PlatformHash::CreateSha256()}, false),
            StatusCode::InvalidParameter);
}

TEST_F(HashFileTest, DescriptorIsReadFromTheStartAndItsFlagsRestored) {
  File file;
  ASSERT_EQ(file.OpenRead(dir.Put("a", "abc"), O_RDONLY), StatusCode::Success);
  char skip[2];
  ASSERT_EQ(file.Read(skip, 2, true), 2);
  DigestSet digests;
  ASSERT_EQ(Hash::HashDescriptor(file, digests, false, false, true, false), StatusCode::Success);
  EXPECT_EQ(digests.sha256, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(fcntl(file.Descriptor(), F_GETFL) & O_NONBLOCK, 0);
}

TEST_F(HashFileTest, FileThatChangesSizeWhileReadGivesNoDigest) {
  // procfs files report size 0 and then deliver bytes (the file "grew"); sysfs files report
  // 4096 and deliver a few (it "shrank").
  const char* paths[] = {"/proc/self/status", "/sys/devices/system/cpu/online"};
  for (const char* path : paths) {
    struct stat st;
    if (stat(path, &st) != 0) continue;
    auto hash = PlatformHash::CreateSha256();
    File file;
    ASSERT_EQ(file.OpenRead(path, O_RDONLY), StatusCode::Success);
    EXPECT_EQ(Hash::HashOpenFileData(file, {hash}, false), StatusCode::InvalidFile) << path;
    DigestSet digests;
    EXPECT_EQ(Hash::HashDescriptor(file, digests, true, true, true, false),
              StatusCode::InvalidFile);
    EXPECT_EQ(digests.md5, "");
    EXPECT_EQ(digests.sha256, "");
  }
}

TEST_F(HashFileTest, SizeLimitOfOneGibibyte) {
  const std::string path = dir / "sparse";
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ftruncate(fd, 1073741825), 0);
  close(fd);

  DigestSet digests;
  EXPECT_EQ(Hash::HashFile(path, digests, false, true, false), StatusCode::TooBig);
  EXPECT_EQ(digests.sha1, "");
  File file;
  ASSERT_EQ(file.OpenRead(path, O_RDONLY), StatusCode::Success);
  EXPECT_EQ(Hash::HashDescriptor(file, digests, false, true, false, true), StatusCode::Success);
  EXPECT_EQ(digests.sha1.size(), 40u);
}

TEST(Fnv1aTest, KnownValuesAndNoOps) {
  struct Case {
    std::string input;
    uint32_t expected;
  } cases[] = {{"", 2166136261u}, {"a", 0xe40c292cu}, {"foobar", 0xbf9cf968u}};
  for (const auto& c : cases) {
    uint32_t value = 2166136261u;
    ASSERT_EQ(Hash::Fnv1a32(c.input.data(), c.input.size(), value), StatusCode::Success);
    EXPECT_EQ(value, c.expected) << c.input;
  }
  uint32_t running = 2166136261u;
  ASSERT_EQ(Hash::Fnv1a32("foo", 3, running), StatusCode::Success);
  ASSERT_EQ(Hash::Fnv1a32("bar", 3, running), StatusCode::Success);
  EXPECT_EQ(running, 0xbf9cf968u);
  EXPECT_EQ(Hash::Fnv1a32(nullptr, 3, running), StatusCode::InvalidParameter);
  EXPECT_EQ(running, 0xbf9cf968u);
}

}  // namespace
