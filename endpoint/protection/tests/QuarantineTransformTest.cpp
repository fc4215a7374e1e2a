#include <fcntl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "CryptoLib.h"
#include "File.h"
#include "PosixQuarantineManager.h"
#include "StartupTables.h"
#include "support/ScratchDir.h"

namespace {

std::string TransformPattern(size_t length) {
  std::string content(length, '\0');
  for (size_t i = 0; i < length; ++i) content[i] = static_cast<char>((i * 131 + i / 251) & 0xff);
  return content;
}

int32_t TransformFileAt(const std::string& path) {
  File file;
  int32_t status = file.OpenRead(path, O_RDWR | O_CLOEXEC);
  if (status != 0) return status;
  return PosixQuarantineManager::TransformContent(file);
}

TEST(QuarantineTransformTest, EachByteTakesTheKeyByteOfItsOffset) {
  const std::string key = QuarantineTransformKey::Get();
  ASSERT_EQ(key.size(), 7u);
  // 65,535 bytes go in a slice of 65,534 (whole keys) and one of 1; an empty file in none.
  for (size_t length : {size_t{0}, size_t{1}, size_t{65534}, size_t{65535}, size_t{200000}}) {
    SCOPED_TRACE(length);
    ScratchDir dir;
    const std::string original = TransformPattern(length);
    const std::string path = dir.Put("q", original);
    ASSERT_EQ(TransformFileAt(path), 0);
    const std::string once = ReadWhole(path);
    ASSERT_EQ(once.size(), length);
    size_t wrong = 0;
    for (size_t i = 0; i < length; ++i)
      wrong += static_cast<char>(original[i] ^ key[i % key.size()]) != once[i];
    EXPECT_EQ(wrong, 0u);

    // The whole-file form of the crypto service undoes it, and so does a second pass.
    const std::string other = dir.Put("x", once);
    if (length > 0) {
      ASSERT_EQ(CryptoLib::Instance().XorFileInPlace(key, other), 0);
      EXPECT_EQ(ReadWhole(other), original);
    }
    ASSERT_EQ(TransformFileAt(path), 0);
    EXPECT_EQ(ReadWhole(path), original);
  }
}

// Transforming piece by piece at each piece's offset, as a copy does, gives the bytes of the
// whole-file pass, wherever the pieces are cut.
TEST(QuarantineTransformTest, PiecesAtTheirOffsetsGiveTheWholeFileForm) {
  const std::string original = TransformPattern(200003);
  ScratchDir dir;
  const std::string path = dir.Put("whole", original);
  ASSERT_EQ(TransformFileAt(path), 0);
  const std::string whole = ReadWhole(path);
  struct Case {
    const char* name;
    std::vector<size_t> pieces;  // repeated until the content is covered
  };
  const Case cases[] = {
      {"copy blocks", {65536}},
      {"whole keys", {65534}},
      {"single bytes then a block", {1, 1, 1, 65536}},
      {"odd short reads", {6, 13, 8, 4095, 7, 30001}},
  };
  const auto transform = PosixQuarantineManager::ContentTransform();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string pieced = original;
    size_t at = 0;
    for (size_t i = 0; at < pieced.size(); ++i) {
      const size_t length = std::min(c.pieces[i % c.pieces.size()], pieced.size() - at);
      ASSERT_EQ(transform(reinterpret_cast<uint8_t*>(pieced.data() + at), length, at), 0);
      at += length;
    }
    EXPECT_TRUE(pieced == whole);
  }
  uint8_t byte = 0;
  EXPECT_EQ(PosixQuarantineManager::TransformAt("", &byte, 1, 0), StatusCode::EncryptFailed);
  EXPECT_EQ(PosixQuarantineManager::TransformAt("KEY", nullptr, 1, 4), StatusCode::EncryptFailed);
}

TEST(QuarantineTransformTest, ObfuscateSetsVersionTwoAndFailsAsEncryption) {
  ScratchDir dir;
  const std::string path = dir.Put("empty", "");
  File file;
  ASSERT_EQ(file.OpenRead(path, O_RDWR | O_CLOEXEC), 0);
  QuarantineRecord record;
  ASSERT_EQ(PosixQuarantineManager::ObfuscateFile(record, file), 0);
  EXPECT_EQ(record.obfuscationVersion, 2);
  EXPECT_EQ(ReadWhole(path), "");

  QuarantineRecord unchanged;
  File closed;
  EXPECT_EQ(PosixQuarantineManager::ObfuscateFile(unchanged, closed), StatusCode::EncryptFailed);
  EXPECT_EQ(unchanged.obfuscationVersion, 0);
  // A descriptor open only for reading cannot be written back.
  File readOnly;
  const std::string full = dir.Put("full", "content");
  ASSERT_EQ(readOnly.OpenRead(full, O_RDONLY | O_CLOEXEC), 0);
  EXPECT_EQ(PosixQuarantineManager::ObfuscateFile(unchanged, readOnly), StatusCode::EncryptFailed);
}

}  // namespace
