#include "CryptoLib.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "File.h"
#include "support/ScratchDir.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes FromHex(const std::string& hex) {
  Bytes out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

Buffer ToBuffer(const Bytes& bytes) {
  Buffer b;
  b.Assign(bytes.data(), bytes.size());
  return b;
}

Bytes ToBytes(const Buffer& b) { return Bytes(b.GetData(), b.GetData() + b.GetSize()); }

CryptoLib& Crypto() { return CryptoLib::Instance(); }

// SP 800-38A F.2.5 (AES-256 CBC).
const Bytes kCbcKey = FromHex("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4");
const Bytes kCbcIv = FromHex("000102030405060708090a0b0c0d0e0f");
const Bytes kCbcPlain = FromHex(
    "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
    "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710");
const Bytes kCbcCipher = FromHex(
    "f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d"
    "39f23369a9d9bacfa530e26304231461b2eb05e2c39be9fcda6c19078c6a9d1b");

TEST(CryptoLibCbcTest, KnownAnswerWithAWholePaddingBlock) {
  Buffer cipher;
  ASSERT_EQ(Crypto().EncryptAes256Cbc(kCbcKey.data(), kCbcIv.data(), ToBuffer(kCbcPlain), cipher), 0);
  const Bytes out = ToBytes(cipher);
  ASSERT_EQ(out.size(), 80u);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 64), kCbcCipher);

  Buffer plain;
  ASSERT_EQ(Crypto().DecryptAes256Cbc(kCbcKey.data(), kCbcIv.data(), cipher, plain), 0);
  EXPECT_EQ(ToBytes(plain), kCbcPlain);

  // Without the padding block the last decrypted byte is a data byte (0x10 is not its value).
  Buffer noPadding = ToBuffer(kCbcCipher);
  EXPECT_EQ(Crypto().DecryptAes256Cbc(kCbcKey.data(), kCbcIv.data(), noPadding, plain),
            StatusCode::DecryptionFailed);
}

TEST(CryptoLibCbcTest, PaddingAndLengths) {
  for (size_t length : {0u, 1u, 15u, 16u, 17u, 100u}) {
    Bytes data(length, 0x5a);
    Buffer cipher, plain;
    ASSERT_EQ(Crypto().EncryptAes256Cbc(kCbcKey.data(), kCbcIv.data(), ToBuffer(data), cipher), 0);
    EXPECT_EQ(cipher.GetSize(), (length / 16 + 1) * 16) << length;
    ASSERT_EQ(Crypto().DecryptAes256Cbc(kCbcKey.data(), kCbcIv.data(), cipher, plain), 0);
    EXPECT_EQ(ToBytes(plain), data) << length;
  }
}

// Builds a ciphertext whose last decrypted block is exactly `lastBlock`.
Buffer CipherEndingWith(const Bytes& lastBlock) {
  Buffer cipher;
  Crypto().EncryptAes256Cbc(kCbcKey.data(), kCbcIv.data(), ToBuffer(lastBlock), cipher);
  cipher.Resize(16);  // drop the padding block: what remains decrypts to lastBlock
  return cipher;
}

TEST(CryptoLibCbcTest, RefusesBadInputAndBadPadding) {
  Buffer plain;
  struct Case {
    Buffer cipher;
    int32_t expected;
  };
  Bytes zeroEnd(16, 0x41);
  zeroEnd[15] = 0;
  Bytes seventeen(16, 17);
  Bytes inconsistent(16, 4);
  inconsistent[13] = 3;
  Bytes one(16, 0x41);
  one[15] = 1;
  std::vector<Case> cases;
  cases.push_back({Buffer(), StatusCode::InvalidParameter});
  cases.push_back({ToBuffer(Bytes(31, 0)), StatusCode::InvalidInput});
  cases.push_back({CipherEndingWith(zeroEnd), StatusCode::DecryptionFailed});
  cases.push_back({CipherEndingWith(seventeen), StatusCode::DecryptionFailed});
  cases.push_back({CipherEndingWith(inconsistent), StatusCode::DecryptionFailed});
  cases.push_back({CipherEndingWith(one), StatusCode::Success});
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(Crypto().DecryptAes256Cbc(kCbcKey.data(), kCbcIv.data(), cases[i].cipher, plain),
              cases[i].expected)
        << i;
  }
  EXPECT_EQ(plain.GetSize(), 15u);  // the accepted case dropped one padding byte
  EXPECT_EQ(Crypto().EncryptAes256Cbc(nullptr, kCbcIv.data(), plain, plain),
            StatusCode::InvalidParameter);
}

// SP 800-38A F.1.5 (AES-256 ECB), the same key and plain text as the CBC vectors.
const Bytes kEcbCipher = FromHex(
    "f3eed1bdb5d2a03c064b5a7e3db181f8591ccb10d410ed26dc5ba74a31362870"
    "b6ed21b99ca6f4f9f153e7b1beafed1d23304b7a39f9f3ff067d8d8f9e24ecc7");

TEST(CryptoLibEcbTest, KnownAnswerPaddingAndVectorIgnored) {
  Buffer cipher;
  ASSERT_EQ(Crypto().EncryptEcb(kCbcKey.data(), kCbcIv.data(), ToBuffer(kCbcPlain), cipher), 0);
  const Bytes out = ToBytes(cipher);
  ASSERT_EQ(out.size(), 80u);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 64), kEcbCipher);
  // Each block stands alone: the padding block is the encryption of sixteen bytes of 16.
  Buffer padding;
  ASSERT_EQ(Crypto().EncryptEcb(kCbcKey.data(), nullptr, Buffer(), padding), 0);
  EXPECT_EQ(Bytes(out.begin() + 64, out.end()), ToBytes(padding));

  const Bytes otherVector(16, 0xee);
  for (size_t length : {0u, 1u, 15u, 16u, 17u, 100u}) {
    Bytes data(length, 0x5a);
    Buffer sealed, plain;
    ASSERT_EQ(Crypto().EncryptEcb(kCbcKey.data(), kCbcIv.data(), ToBuffer(data), sealed), 0);
    EXPECT_EQ(sealed.GetSize(), (length / 16 + 1) * 16) << length;
    ASSERT_EQ(Crypto().DecryptEcb(kCbcKey.data(), otherVector.data(), sealed, plain), 0);
    EXPECT_EQ(ToBytes(plain), data) << length;
  }
}

TEST(CryptoLibEcbTest, RefusesBadInputAndBadPadding) {
  Buffer whole;
  ASSERT_EQ(Crypto().EncryptEcb(kCbcKey.data(), nullptr, ToBuffer(Bytes(20, 0x41)), whole), 0);
  Buffer damaged = whole;
  damaged.GetData()[damaged.GetSize() - 1] ^= 0x01;
  Buffer cut = whole;
  cut.Resize(whole.GetSize() - 5);
  Buffer firstBlockOnly = whole;
  firstBlockOnly.Resize(16);  // its last byte is data (0x41), not a padding length
  struct Case {
    const char* name;
    Buffer cipher;
    int32_t expected;
  };
  const Case cases[] = {
      {"empty", Buffer(), StatusCode::InvalidParameter},
      {"cut", cut, StatusCode::InvalidInput},
      {"damaged last block", damaged, StatusCode::DecryptionFailed},
      {"padding block missing", firstBlockOnly, StatusCode::DecryptionFailed},
      {"whole", whole, StatusCode::Success},
  };
  for (const Case& c : cases) {
    Buffer plain;
    EXPECT_EQ(Crypto().DecryptEcb(kCbcKey.data(), nullptr, c.cipher, plain), c.expected) << c.name;
  }
  Buffer out;
  EXPECT_EQ(Crypto().EncryptEcb(nullptr, nullptr, whole, out), StatusCode::InvalidParameter);
  EXPECT_EQ(Crypto().DecryptEcb(nullptr, nullptr, whole, out), StatusCode::InvalidParameter);
}

TEST(CryptoLibCbcTest, FileVariants) {
  ScratchDir dir;
  const std::string path = dir / "sample.enc";
  ASSERT_EQ(Crypto().EncryptAes256CbcToFile(kCbcKey.data(), kCbcIv.data(), path, ToBuffer(kCbcPlain)), 0);
  Buffer plain;
  ASSERT_EQ(Crypto().DecryptFileAes256Cbc(kCbcKey.data(), kCbcIv.data(), path, plain), 0);
  EXPECT_EQ(ToBytes(plain), kCbcPlain);

  const std::string before = ReadWhole(path);
  EXPECT_EQ(Crypto().EncryptAes256CbcToFile(kCbcKey.data(), kCbcIv.data(), path, ToBuffer(kCbcPlain)),
            StatusCode::AlreadyExists);
  EXPECT_EQ(ReadWhole(path), before);
  EXPECT_EQ(Crypto().DecryptFileAes256Cbc(kCbcKey.data(), kCbcIv.data(), dir / "missing", plain),
            StatusCode::NotFound);

  // A failed encryption leaves nothing behind, so a retry is not refused as AlreadyExists.
  const std::string failed = dir / "failed.enc";
  EXPECT_NE(Crypto().EncryptAes256CbcToFile(nullptr, kCbcIv.data(), failed, ToBuffer(kCbcPlain)), 0);
  struct stat st;
  EXPECT_NE(stat(failed.c_str(), &st), 0);
}

// GCM test case 15 of the original GCM submission (256-bit key, no associated data).
const Bytes kGcmKey = FromHex("feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308");
const Bytes kGcmIv = FromHex("cafebabefacedbaddecaf888");
const Bytes kGcmPlain = FromHex(
    "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a72"
    "1c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b391aafd255");
const Bytes kGcmCipherAndTag = FromHex(
    "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa"
    "8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0abcc9f662898015ad"
    "b094dac5d93471bdec1a502270e3cc6c");

TEST(CryptoLibGcmTest, OpensTheKnownSealedLayout) {
  Bytes sealed = kGcmIv;
  sealed.insert(sealed.end(), kGcmCipherAndTag.begin(), kGcmCipherAndTag.end());
  Bytes plain;
  ASSERT_EQ(Crypto().DecryptAes256Gcm(kGcmKey.data(), sealed.size(), sealed.data(), plain), 0);
  EXPECT_EQ(plain, kGcmPlain);
}

TEST(CryptoLibGcmTest, SealsWithFreshIvsAndRoundTrips) {
  Bytes first, second, plain;
  const Bytes data = {'h', 'e', 'l', 'l', 'o'};
  ASSERT_EQ(Crypto().EncryptAes256Gcm(kGcmKey.data(), data.size(), data.data(), first), 0);
  ASSERT_EQ(Crypto().EncryptAes256Gcm(kGcmKey.data(), data.size(), data.data(), second), 0);
  EXPECT_EQ(first.size(), 33u);
  EXPECT_NE(Bytes(first.begin(), first.begin() + 12), Bytes(second.begin(), second.begin() + 12));
  ASSERT_EQ(Crypto().DecryptAes256Gcm(kGcmKey.data(), first.size(), first.data(), plain), 0);
  EXPECT_EQ(plain, data);
}

TEST(CryptoLibGcmTest, AnyFlippedByteFailsAndLeavesNoPlaintext) {
  Bytes sealed;
  ASSERT_EQ(Crypto().EncryptAes256Gcm(kGcmKey.data(), kGcmPlain.size(), kGcmPlain.data(), sealed), 0);
  for (size_t i = 0; i < sealed.size(); ++i) {
    Bytes damaged = sealed;
    damaged[i] ^= 0x01;
    Bytes plain = {1, 2, 3};
    EXPECT_EQ(Crypto().DecryptAes256Gcm(kGcmKey.data(), damaged.size(), damaged.data(), plain),
              StatusCode::DecryptionFailed)
        << i;
    EXPECT_EQ(plain, (Bytes{1, 2, 3})) << "output touched at byte " << i;
  }
  Bytes plain;
  EXPECT_EQ(Crypto().DecryptAes256Gcm(kGcmKey.data(), 28, sealed.data(), plain),
            StatusCode::DecryptionFailed);
  EXPECT_EQ(Crypto().EncryptAes256Gcm(kGcmKey.data(), 0, sealed.data(), plain),
            StatusCode::InvalidParameter);
}

TEST(CryptoLibRc4Test, KnownAnswerAndInvolution) {
  // RFC 6229, 40-bit key 0x0102030405, keystream offsets 0 and 16.
  const Bytes key = FromHex("0102030405");
  const Bytes expected = FromHex("b2396305f03dc027ccc3524a0a1118a86982944f18fc82d589c403a47a0d0919");
  Bytes out(32);
  const Bytes zeros(32, 0);
  ASSERT_EQ(Crypto().Rc4Transform(key.data(), key.size(), zeros.data(), out.data(), out.size()), 0);
  EXPECT_EQ(out, expected);
  ASSERT_EQ(Crypto().Rc4Transform(key.data(), key.size(), out.data(), out.data(), out.size()), 0);
  EXPECT_EQ(out, zeros);

  const Bytes longKey(257, 1);
  EXPECT_EQ(Crypto().Rc4Transform(longKey.data(), 257, zeros.data(), out.data(), 1),
            StatusCode::InvalidParameter);
  EXPECT_EQ(Crypto().Rc4Transform(longKey.data(), 0, zeros.data(), out.data(), 1),
            StatusCode::InvalidParameter);
  EXPECT_EQ(Crypto().Rc4Transform(longKey.data(), 256, zeros.data(), out.data(), 0), 0);
}

TEST(CryptoLibPbkdf2Test, KnownAnswersAndRefusals) {
  // RFC 7914, section 11.
  uint8_t out[64];
  const std::string password = "passwd", salt = "salt";
  ASSERT_EQ(Crypto().DeriveKeyPbkdf2(reinterpret_cast<const uint8_t*>(password.data()), password.size(),
                                     reinterpret_cast<const uint8_t*>(salt.data()), salt.size(),
                                     CryptoLib::Sha256, 1, out, sizeof out),
            0);
  EXPECT_EQ(Bytes(out, out + 64),
            FromHex("55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc"
                    "49ca9cccf179b645991664b39d77ef317c71b845b1e30bd509112041d3a19783"));
  const std::string p2 = "Password", s2 = "NaCl";
  ASSERT_EQ(Crypto().DeriveKeyPbkdf2(reinterpret_cast<const uint8_t*>(p2.data()), p2.size(),
                                     reinterpret_cast<const uint8_t*>(s2.data()), s2.size(),
                                     CryptoLib::Sha256, 80000, out, sizeof out),
            0);
  EXPECT_EQ(Bytes(out, out + 64),
            FromHex("4ddcd8f60b98be21830cee5ef22701f9641a4418d04c0414aeff08876b34ab56"
                    "a1d425a1225833549adb841b51c9b3176a272bdebba1d078478f62b397f33c8d"));

  const uint8_t* pw = reinterpret_cast<const uint8_t*>(password.data());
  EXPECT_EQ(Crypto().DeriveKeyPbkdf2(pw, password.size(), pw, 0, 5, 1, out, 32),
            StatusCode::InvalidParameter);
  EXPECT_EQ(Crypto().DeriveKeyPbkdf2(pw, 0, pw, 4, CryptoLib::Sha256, 1, out, 32),
            StatusCode::InvalidParameter);
  EXPECT_EQ(Crypto().DeriveKeyPbkdf2(pw, password.size(), pw, 0, CryptoLib::Sha1, 1, out, 32), 0);
}

TEST(CryptoLibRandomTest, CountsAndSizes) {
  uint8_t byte = 0;
  EXPECT_EQ(Crypto().FillRandom(&byte, 0), 0);
  EXPECT_EQ(Crypto().FillRandom(nullptr, 1), StatusCode::InvalidParameter);
  EXPECT_EQ(Crypto().FillRandom(&byte, 0xFFFFFFFFull), StatusCode::TooBig);
  Buffer b;
  EXPECT_EQ(Crypto().RandomBuffer(0, b), StatusCode::InvalidParameter);
  ASSERT_EQ(Crypto().RandomBuffer(40, b), 0);
  EXPECT_EQ(b.GetSize(), 40u);
  Buffer key, iv;
  ASSERT_EQ(Crypto().GenerateAesKeyAndIv(key, iv), 0);
  EXPECT_EQ(key.GetSize(), 32u);
  EXPECT_EQ(iv.GetSize(), 16u);
  EXPECT_NE(ToBytes(key), Bytes(32, 0));
}

TEST(CryptoLibXorTest, ChunkedFileTransformsEqualTheWholeTransform) {
  ScratchDir dir;
  std::string content(5000, '\0');
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7 + 3);
  const std::string input = dir.Put("in", content);

  for (const std::string& key : {std::string("abc"), std::string(1024, 'k'), std::string("1234567")}) {
    std::string expected = content;
    ASSERT_EQ(Crypto().XorBytes(key, reinterpret_cast<uint8_t*>(expected.data()), expected.size()), 0);

    const std::string out = dir / ("out" + std::to_string(key.size()));
    ASSERT_EQ(Crypto().XorPathToPath(key, input, out), 0);
    EXPECT_EQ(ReadWhole(out), expected) << key.size();

    const std::string inPlace = dir.Put("inplace" + std::to_string(key.size()), content, 0640);
    ASSERT_EQ(Crypto().XorFileInPlace(key, inPlace), 0);
    EXPECT_EQ(ReadWhole(inPlace), expected) << key.size();
    struct stat st;
    ASSERT_EQ(stat(inPlace.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
  }
  EXPECT_EQ(Crypto().XorPathToPath(std::string(1025, 'k'), input, dir / "big"), StatusCode::InvalidParameter);
  EXPECT_EQ(Crypto().XorPathToPath("k", input, input), StatusCode::AlreadyExists);
  EXPECT_EQ(Crypto().XorFileInPlace("", input), StatusCode::InvalidParameter);
  EXPECT_EQ(ReadWhole(input), content);
}

// Lengths and keys on both sides of where the transform switches to its long-input path; each
// result is checked against the byte-by-byte definition.
TEST(CryptoLibXorTest, TransformEqualsTheRepeatingKeyDefinition) {
  const size_t lengths[] = {0, 1, 4095, 8191, 8192, 8193, 12289, 65535, 65536, 100003};
  const std::string keys[] = {"k",          "1234567",          "twelve bytes",
                              std::string(1024, 'a'), std::string(1023, 'c'), std::string(1025, 'e'),
                              std::string(4096, 'g')};
  ScratchDir dir;
  for (const std::string& original : keys) {
    std::string key = original;
    for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<char>(key[i] + i % 13);
    for (const size_t length : lengths) {
      SCOPED_TRACE("key " + std::to_string(key.size()) + ", length " + std::to_string(length));
      std::string content(length, '\0');
      for (size_t i = 0; i < length; ++i) content[i] = static_cast<char>(i * 31 + i / 251);
      std::string expected = content;
      for (size_t i = 0; i < length; ++i) expected[i] = static_cast<char>(expected[i] ^ key[i % key.size()]);

      std::string whole = content;
      ASSERT_EQ(Crypto().XorBytes(key, reinterpret_cast<uint8_t*>(whole.data()), whole.size()), 0);
      EXPECT_TRUE(whole == expected);
      // The file form reads in pieces, each continuing the key where the last one stopped.
      const std::string path = dir.Put("file", content);
      ASSERT_EQ(Crypto().XorFileInPlace(key, path), 0);
      EXPECT_TRUE(ReadWhole(path) == expected);
      unlink(path.c_str());
    }
  }
}

// A transform that starts inside the key and at any alignment of the data, with lengths around
// the lanes and stretches of whole keys that long inputs go through, gives the bytes of the
// byte-by-byte definition.
TEST(CryptoLibXorTest, TransformAtAnOffsetEqualsTheDefinition) {
  const size_t lengths[] = {1, 31, 32, 33, 255, 256, 257, 4031, 4032, 4033, 4064, 8065, 65536, 65537};
  const uint64_t offsets[] = {0, 1, 6, 7, 31, 65536, 1ull << 33};
  const std::string keys[] = {"k", "1234567", "sixteen bytes..", std::string(224, 'm'),
                              std::string(4097, 'x')};
  std::vector<uint8_t> storage(65537 + 64);
  for (std::string key : keys) {
    for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<char>(key[i] + i % 13);
    for (const size_t length : lengths) {
      for (const uint64_t offset : offsets) {
        for (const size_t misalign : {size_t{0}, size_t{3}}) {
          SCOPED_TRACE("key " + std::to_string(key.size()) + ", length " + std::to_string(length) +
                       ", offset " + std::to_string(offset) + ", misaligned by " +
                       std::to_string(misalign));
          uint8_t* data = storage.data() + misalign;
          for (size_t i = 0; i < length; ++i) data[i] = static_cast<uint8_t>(i * 31 + i / 251);
          data[length] = 0xa5;
          ASSERT_EQ(Crypto().XorBytesAt(key, offset, data, length), 0);
          EXPECT_EQ(data[length], 0xa5);
          size_t wrong = 0;
          for (size_t i = 0; i < length; ++i) {
            const uint8_t original = static_cast<uint8_t>(i * 31 + i / 251);
            const auto keyByte = static_cast<uint8_t>(key[(offset + i) % key.size()]);
            wrong += data[i] != static_cast<uint8_t>(original ^ keyByte);
          }
          ASSERT_EQ(wrong, 0u);
        }
      }
    }
  }
  uint8_t byte = 0;
  EXPECT_EQ(Crypto().XorBytesAt("", 0, &byte, 1), StatusCode::InvalidParameter);
  EXPECT_EQ(Crypto().XorBytesAt("k", 0, nullptr, 1), StatusCode::InvalidParameter);
}

TEST(CryptoLibXorTest, OutputLargerThanInputIsRefused) {
  ScratchDir dir;
  File in, out;
  ASSERT_EQ(in.OpenRead(dir.Put("small", "ab"), O_RDONLY), 0);
  const std::string bigPath = dir.Put("large", "abcdef");
  ASSERT_EQ(out.OpenRead(bigPath, O_RDWR), 0);
  EXPECT_EQ(Crypto().XorFileToFile("k", in, out), StatusCode::TooBig);
  EXPECT_EQ(ReadWhole(bigPath), "abcdef");
}

TEST(CryptoLibXorTest, CopyKeepsTheSource) {
  Buffer source("plain"), destination;
  source.sensitive = true;
  ASSERT_EQ(Crypto().XorCopy("\x01", source, destination), 0);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(destination.GetData()), destination.GetSize()),
            "qm`ho");
  EXPECT_TRUE(destination.sensitive);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(source.GetData()), source.GetSize()), "plain");
}

}  // namespace
