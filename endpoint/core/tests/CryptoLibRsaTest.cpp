#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <string>
#include <vector>

#include "CryptoLib.h"

namespace {

using Bytes = std::vector<uint8_t>;

struct KeyPair {
  std::string publicPem;
  std::string privatePem;
  Bytes publicDer;
  EVP_PKEY* key = nullptr;
};

std::string ToPem(EVP_PKEY* key, bool privatePart) {
  BIO* bio = BIO_new(BIO_s_mem());
  if (privatePart) {
    PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  } else {
    PEM_write_bio_PUBKEY(bio, key);
  }
  char* data = nullptr;
  const long length = BIO_get_mem_data(bio, &data);
  std::string text(data, static_cast<size_t>(length));
  BIO_free(bio);
  return text;
}

KeyPair Make(EVP_PKEY* key) {
  KeyPair pair;
  pair.key = key;
  pair.publicPem = ToPem(key, false);
  pair.privatePem = ToPem(key, true);
  unsigned char* der = nullptr;
  const int length = i2d_PUBKEY(key, &der);
  pair.publicDer.assign(der, der + length);
  OPENSSL_free(der);
  return pair;
}

const KeyPair& Rsa() {
  static KeyPair pair = Make(EVP_RSA_gen(2048));
  return pair;
}

const KeyPair& Ec() {
  static KeyPair pair = Make(EVP_EC_gen("P-256"));
  return pair;
}

Bytes Sign(EVP_PKEY* key, const Bytes& data) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key);
  size_t length = 0;
  EVP_DigestSign(ctx, nullptr, &length, data.data(), data.size());
  Bytes signature(length);
  EVP_DigestSign(ctx, signature.data(), &length, data.data(), data.size());
  signature.resize(length);
  EVP_MD_CTX_free(ctx);
  return signature;
}

Buffer RsaBuffer(const Bytes& bytes) {
  Buffer b;
  b.Assign(bytes.data(), bytes.size());
  return b;
}

CryptoLib& RsaCrypto() { return CryptoLib::Instance(); }

TEST(CryptoLibRsaTest, OaepRoundTripWithMangledPemText) {
  Buffer plain("a random AES key of 32 bytes....");
  Buffer cipher, back;
  // Keys arrive quoted and with carriage returns; both must still be read.
  std::string publicPem = "\"" + Rsa().publicPem + "\"";
  std::string privatePem;
  for (char c : Rsa().privatePem) {
    if (c == '\n') privatePem += '\r';
    privatePem += c;
  }
  ASSERT_EQ(RsaCrypto().RsaEncryptOaep(publicPem, plain, cipher), 0);
  EXPECT_EQ(cipher.GetSize(), 256u);
  ASSERT_EQ(RsaCrypto().RsaDecryptOaep(privatePem, cipher, back), 0);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(back.GetData()), back.GetSize()),
            "a random AES key of 32 bytes....");

  Buffer damaged = cipher;
  damaged.GetData()[10] ^= 1;
  Buffer out("left over");
  EXPECT_EQ(RsaCrypto().RsaDecryptOaep(Rsa().privatePem, damaged, out), StatusCode::DecryptionFailed);
  EXPECT_EQ(out.GetSize(), 0u);
  EXPECT_EQ(RsaCrypto().RsaEncryptOaep(Ec().publicPem, plain, cipher), StatusCode::InvalidPublicKey);
  EXPECT_EQ(RsaCrypto().RsaDecryptOaep(Ec().privatePem, damaged, out), StatusCode::InvalidPrivateKey);
}

TEST(CryptoLibRsaTest, PemSignatureVerification) {
  const Bytes data = {'m', 'a', 'n', 'i', 'f', 'e', 's', 't'};
  const Bytes signature = Sign(Rsa().key, data);
  EXPECT_EQ(RsaCrypto().VerifyRsaSignaturePem(Rsa().publicPem, RsaBuffer(data), RsaBuffer(signature)), 0);
  const Bytes other = {'o', 't', 'h', 'e', 'r'};
  EXPECT_EQ(RsaCrypto().VerifyRsaSignaturePem(Rsa().publicPem, RsaBuffer(other), RsaBuffer(signature)),
            StatusCode::SignatureNotVerified);
  EXPECT_EQ(RsaCrypto().VerifyRsaSignaturePem(Ec().publicPem, RsaBuffer(data), RsaBuffer(signature)),
            StatusCode::InvalidPublicKey);
  EXPECT_EQ(RsaCrypto().VerifyRsaSignaturePem("not a key", RsaBuffer(data), RsaBuffer(signature)),
            StatusCode::InvalidPublicKey);
}

TEST(CryptoLibRsaTest, DerSignatureVerificationAcceptsRsaAndEc) {
  const Bytes data = {'d', 'o', 'c'};
  for (const KeyPair* pair : {&Rsa(), &Ec()}) {
    const Bytes signature = Sign(pair->key, data);
    EXPECT_EQ(RsaCrypto().VerifySignatureDer(pair->publicDer, data, signature), 0);
    Bytes bad = signature;
    bad.back() ^= 1;
    EXPECT_EQ(RsaCrypto().VerifySignatureDer(pair->publicDer, data, bad), StatusCode::SignatureNotVerified);
    EXPECT_EQ(RsaCrypto().CheckPublicKeyDer(pair->publicDer), 0);
  }
  EXPECT_EQ(RsaCrypto().VerifySignatureDer({}, data, data), StatusCode::InvalidPublicKey);
  EXPECT_EQ(RsaCrypto().VerifySignatureDer(Rsa().publicDer, {}, data), StatusCode::InvalidParameter);
  EXPECT_EQ(RsaCrypto().CheckPublicKeyDer(Bytes{1, 2, 3}), StatusCode::InvalidPublicKey);
  EXPECT_EQ(RsaCrypto().CheckPublicKeyDer({}), StatusCode::InvalidPublicKey);
}

TEST(CryptoLibRsaTest, VerifySignatureTakesPemKeysOfAnyType) {
  const Bytes data = {'s', 'i', 'g', 'n', 'e', 'd'};
  const Bytes rsaSignature = Sign(Rsa().key, data);
  const Bytes ecSignature = Sign(Ec().key, data);
  // Lines joined the way policies carry keys.
  std::string joined = Rsa().publicPem;
  for (char& c : joined) {
    if (c == '\n') c = ' ';
  }
  struct Case {
    const char* what;
    std::string key;
    Bytes data;
    Bytes signature;
    int32_t status;
  };
  const Case cases[] = {
      {"rsa", Rsa().publicPem, data, rsaSignature, 0},
      {"ec", Ec().publicPem, data, ecSignature, 0},
      {"rsa key with joined lines", joined, data, rsaSignature, 0},
      {"other data", Rsa().publicPem, {'x'}, rsaSignature, StatusCode::SignatureNotVerified},
      {"other key", Ec().publicPem, data, rsaSignature, StatusCode::SignatureNotVerified},
      {"empty key", "", data, rsaSignature, StatusCode::InvalidPublicKey},
      {"no key", "not a key", data, rsaSignature, StatusCode::InvalidPublicKey},
      {"private key", Rsa().privatePem, data, rsaSignature, StatusCode::InvalidPublicKey},
      {"empty data", Rsa().publicPem, {}, rsaSignature, StatusCode::InvalidParameter},
      {"empty signature", Rsa().publicPem, data, {}, StatusCode::InvalidParameter},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(RsaCrypto().VerifySignature(c.key, c.data, c.signature), c.status);
  }
}

}  // namespace
