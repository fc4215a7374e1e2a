#include "CryptoStream.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <string>
#include <vector>

#include "support/StoreFiles.h"

namespace {

std::string Bytes(const CryptoBuffer& buffer) {
  return std::string(reinterpret_cast<const char*>(buffer.data.data()), buffer.used);
}

// OpenSSL with its own PKCS#7 padding: what the stream must match byte for byte once finished.
std::string Reference(const std::string& plain, const KeyInfo& key) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, key.key, key.iv);
  std::string out(plain.size() + 16, '\0');
  int n = 0, m = 0;
  EVP_EncryptUpdate(ctx, reinterpret_cast<uint8_t*>(out.data()), &n,
                    reinterpret_cast<const uint8_t*>(plain.data()), static_cast<int>(plain.size()));
  EVP_EncryptFinal_ex(ctx, reinterpret_cast<uint8_t*>(out.data()) + n, &m);
  EVP_CIPHER_CTX_free(ctx);
  out.resize(static_cast<size_t>(n + m));
  return out;
}

std::string Encrypt(const std::string& plain, size_t piece, const KeyInfo& key) {
  CryptoStream stream;
  CryptoBuffer out;
  EXPECT_EQ(stream.Init(key), StatusCode::Success);
  for (size_t at = 0; at < plain.size(); at += piece)
    EXPECT_EQ(stream.Encrypt(plain.data() + at, std::min(piece, plain.size() - at), out),
              StatusCode::Success);
  EXPECT_EQ(stream.Finalize(out), StatusCode::Success);
  EXPECT_FALSE(stream.Ready());
  return Bytes(out);
}

StatusCode Decrypt(const std::string& cipher, size_t piece, const KeyInfo& key, std::string& plain,
                   bool* padded = nullptr) {
  CryptoStream stream;
  CryptoBuffer out;
  EXPECT_EQ(stream.InitDecrypt(key), StatusCode::Success);
  for (size_t at = 0; at < cipher.size(); at += piece) {
    const StatusCode status =
        stream.Decrypt(cipher.data() + at, std::min(piece, cipher.size() - at), out);
    if (status != StatusCode::Success) return status;
  }
  const StatusCode status = stream.FinalizeDecrypt(out, padded);
  plain = Bytes(out);
  return status;
}

std::string Text(size_t size) {
  std::string text;
  for (size_t i = 0; i < size; ++i) text += static_cast<char>('A' + i * 7 % 61);
  return text;
}

TEST(CryptoStreamTest, AnyPieceSizeGivesOpenSslsCiphertextAndDecryptsBack) {
  const KeyInfo key = FixedKey();
  for (const size_t size : {0, 1, 15, 16, 17, 100, 1000}) {
    const std::string plain = Text(size);
    const std::string expected = Reference(plain, key);
    for (const size_t piece : {1, 7, 16, 100, 4096}) {
      SCOPED_TRACE(testing::Message() << size << " bytes in pieces of " << piece);
      EXPECT_EQ(Encrypt(plain, piece, key), expected);
      std::string back;
      bool padded = false;
      EXPECT_EQ(Decrypt(expected, piece, key, back, &padded), StatusCode::Success);
      EXPECT_EQ(back, plain);
      EXPECT_TRUE(padded);
    }
  }
}

TEST(CryptoStreamTest, OutputAppearsOnlyInWholeBlocks) {
  const KeyInfo key = FixedKey();
  struct Case {
    size_t input;
    size_t beforeFinalize;
    size_t afterFinalize;
  };
  for (const Case& c : std::vector<Case>{{0, 0, 16}, {15, 0, 16}, {16, 16, 32}, {33, 32, 48}}) {
    SCOPED_TRACE(c.input);
    CryptoStream stream;
    CryptoBuffer out;
    ASSERT_EQ(stream.Init(key), StatusCode::Success);
    const std::string plain = Text(c.input);
    if (c.input) {
      ASSERT_EQ(stream.Encrypt(plain.data(), plain.size(), out), StatusCode::Success);
    }
    EXPECT_EQ(out.used, c.beforeFinalize);
    EXPECT_EQ(stream.Pending(), c.input % 16);
    ASSERT_EQ(stream.Finalize(out), StatusCode::Success);
    EXPECT_EQ(out.used, c.afterFinalize);
  }
  // Nothing at all still finishes as one block of sixteen padding bytes.
  EXPECT_EQ(Encrypt("", 1, key), Reference(std::string(), key));
}

TEST(CryptoStreamTest, FinalBlockWithoutValidPaddingIsKeptAndFlagged) {
  const KeyInfo key = FixedKey();
  struct Case {
    const char* name;
    std::string lastBlock;
    bool padded;
    size_t kept;
  };
  std::string inconsistent(16, '\x04');
  inconsistent[13] = 'x';
  std::string valid = Text(13) + std::string(3, '\x03');
  const std::vector<Case> cases = {
      {"last byte 17", Text(15) + '\x11', false, 16},
      {"last byte 0", Text(15) + '\0', false, 16},
      {"padding bytes differ", inconsistent, false, 16},
      {"three bytes of 3", valid, true, 13},
      {"sixteen bytes of 16", std::string(16, '\x10'), true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string plain = Text(32) + c.lastBlock;
    // Encrypted without padding, so the last block is exactly the case's.
    CryptoStream stream;
    CryptoBuffer out;
    ASSERT_EQ(stream.Init(key), StatusCode::Success);
    ASSERT_EQ(stream.Encrypt(plain.data(), plain.size(), out), StatusCode::Success);
    std::string back;
    bool padded = !c.padded;
    EXPECT_EQ(Decrypt(Bytes(out), 16, key, back, &padded), StatusCode::Success);
    EXPECT_EQ(padded, c.padded);
    EXPECT_EQ(back, plain.substr(0, 32 + c.kept));
  }
}

TEST(CryptoStreamTest, CipherTextOffBlockBoundaryEndsInInvalidFile) {
  const KeyInfo key = FixedKey();
  const std::string cipher = Reference(Text(40), key);
  for (const size_t cut : {1, 15, 17, 40}) {
    SCOPED_TRACE(cut);
    std::string back;
    EXPECT_EQ(Decrypt(cipher.substr(0, cut), 16, key, back), StatusCode::InvalidFile);
  }
}

TEST(CryptoStreamTest, CloneFinishesOnTheSideWithoutDisturbingTheSource) {
  const KeyInfo key = FixedKey();
  const std::string plain = Text(75);
  CryptoStream source;
  CryptoBuffer sourceOut;
  ASSERT_EQ(source.Init(key), StatusCode::Success);
  ASSERT_EQ(source.Encrypt(plain.data(), 30, sourceOut), StatusCode::Success);

  CryptoStream clone;
  ASSERT_EQ(clone.Clone(source), StatusCode::Success);
  CryptoBuffer cloneOut = sourceOut;
  ASSERT_EQ(clone.Encrypt(plain.data() + 30, 10, cloneOut), StatusCode::Success);
  ASSERT_EQ(clone.Finalize(cloneOut), StatusCode::Success);
  EXPECT_EQ(Bytes(cloneOut), Reference(plain.substr(0, 40), key));

  ASSERT_EQ(source.Encrypt(plain.data() + 30, 45, sourceOut), StatusCode::Success);
  ASSERT_EQ(source.Finalize(sourceOut), StatusCode::Success);
  EXPECT_EQ(Bytes(sourceOut), Reference(plain, key));

  CryptoStream empty;
  EXPECT_EQ(clone.Clone(empty), StatusCode::InvalidState);
}

TEST(CryptoStreamTest, RefusesZeroKeyOrIvAndCallsWithoutAContext) {
  for (const bool zeroKey : {true, false}) {
    KeyInfo key = FixedKey();
    if (zeroKey)
      memset(key.key, 0, sizeof key.key);
    else
      memset(key.iv, 0, sizeof key.iv);
    CryptoStream stream;
    EXPECT_EQ(stream.Init(key), StatusCode::UnexpectedFailure);
    EXPECT_FALSE(stream.Ready());
  }
  CryptoStream stream;
  CryptoBuffer out;
  const char byte = 'x';
  EXPECT_EQ(stream.Encrypt(&byte, 1, out), StatusCode::InvalidState);
  EXPECT_EQ(stream.Decrypt(&byte, 1, out), StatusCode::InvalidState);
  EXPECT_EQ(stream.Finalize(out), StatusCode::InvalidState);
  EXPECT_EQ(stream.FinalizeDecrypt(out), StatusCode::InvalidState);
  ASSERT_EQ(stream.InitDecrypt(FixedKey()), StatusCode::Success);
  EXPECT_EQ(stream.Decrypt(nullptr, 1, out), StatusCode::InvalidParameter);
  ASSERT_EQ(stream.Init(FixedKey()), StatusCode::Success);
  EXPECT_EQ(stream.Encrypt(nullptr, 1, out), StatusCode::InvalidState);
}

}  // namespace
