#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "KDSUtilities.h"
#include "StringLib.h"
#include "Value.h"

namespace {

using ByteVector = std::vector<uint8_t>;

struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;

std::string PublicPem(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PUBKEY(bio, key);
  char* data = nullptr;
  const long length = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<size_t>(length));
  BIO_free(bio);
  return pem;
}

ByteVector Sign(EVP_PKEY* key, const std::string& data) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  size_t length = 0;
  EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key);
  EVP_DigestSign(ctx, nullptr, &length, reinterpret_cast<const uint8_t*>(data.data()),
                 data.size());
  ByteVector signature(length);
  EVP_DigestSign(ctx, signature.data(), &length, reinterpret_cast<const uint8_t*>(data.data()),
                 data.size());
  signature.resize(length);
  EVP_MD_CTX_free(ctx);
  return signature;
}

std::string Base64(const std::string& bytes) {
  std::string text;
  StringLib::Base64Encode(bytes.data(), bytes.size(), text);
  return text;
}

std::string Base64(const ByteVector& bytes) {
  return Base64(std::string(bytes.begin(), bytes.end()));
}

class SignedDocumentTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    rsa_ = EVP_RSA_gen(2048);
    ec_ = EVP_EC_gen("P-256");
  }
  static void TearDownTestSuite() {
    EVP_PKEY_free(rsa_);
    EVP_PKEY_free(ec_);
  }

  // {"signed": {"data": ..., "signature": ...}} with the members given as texts.
  static Value::Map Wrapper(const std::string& data, const std::string& signature) {
    Value::Map document;
    Value::Map inner;
    document.GetOrAddMap("signed", inner);
    inner.SetString("data", data);
    inner.SetString("signature", signature);
    document.SetString("ignored", "other keys of the wrapper");
    return document;
  }

  static Value::Map SignedBy(EVP_PKEY* key, const std::string& payload) {
    return Wrapper(Base64(payload), Base64(Sign(key, payload)));
  }

  static EVP_PKEY* rsa_;
  static EVP_PKEY* ec_;
};

EVP_PKEY* SignedDocumentTest::rsa_ = nullptr;
EVP_PKEY* SignedDocumentTest::ec_ = nullptr;

const std::string kPayload = R"({"action":"isolate","id":"a-1"})";

TEST_F(SignedDocumentTest, GoodSignaturesOpenTheData) {
  for (EVP_PKEY* key : {rsa_, ec_}) {
    Value::Map data;
    data.SetString("stale", "x");
    ASSERT_EQ(KDSUtilities::VerifySignedDocument(PublicPem(key), SignedBy(key, kPayload), data,
                                                 false),
              0);
    EXPECT_EQ(data.ToJson(), kPayload);
  }
}

TEST_F(SignedDocumentTest, DataLandsInTheCallersSection) {
  Value::Map parent;
  Value::Map section;
  ASSERT_EQ(parent.GetOrAddMap("action", section), 0);
  ASSERT_EQ(KDSUtilities::VerifySignedDocument(PublicPem(rsa_), SignedBy(rsa_, kPayload), section,
                                               false),
            0);
  EXPECT_EQ(parent.ToJson(), R"({"action":)" + kPayload + "}");
}

TEST_F(SignedDocumentTest, FailuresLeaveTheDataEmpty) {
  const std::string pem = PublicPem(rsa_);
  const ByteVector signature = Sign(rsa_, kPayload);
  Value::Map noSigned;
  noSigned.SetString("data", Base64(kPayload));
  Value::Map signedText;
  signedText.SetString("signed", "text");
  Value::Map noSignature;
  {
    Value::Map inner;
    noSignature.GetOrAddMap("signed", inner);
    inner.SetString("data", Base64(kPayload));
  }
  Value::Map noData;
  {
    Value::Map inner;
    noData.GetOrAddMap("signed", inner);
    inner.SetString("signature", Base64(signature));
  }
  const std::string array = "[1,2]";
  const std::string notJson = "{\"a\":";

  struct Case {
    const char* what;
    std::string key;
    Value::Map document;
    bool allowUnsigned;
    int32_t status;
  };
  Case cases[] = {
      {"no signed section", pem, std::move(noSigned), false, StatusCode::InvalidInput},
      {"signed is a text", pem, std::move(signedText), false, StatusCode::InvalidType},
      {"no signature", pem, std::move(noSignature), false, StatusCode::NotFound},
      {"no data", pem, std::move(noData), false, StatusCode::NotFound},
      // The decoder's own status.
      {"data not Base64", pem, Wrapper("@@not base64@@", Base64(signature)), false,
       StatusCode::InvalidParameter},
      {"signature not Base64", pem, Wrapper(Base64(kPayload), "@@"), false,
       StatusCode::InvalidParameter},
      {"signature over other bytes", pem, Wrapper(Base64(kPayload), Base64(Sign(rsa_, "x"))),
       false, StatusCode::SignatureNotVerified},
      {"signed by another key", PublicPem(ec_), SignedBy(rsa_, kPayload), false,
       StatusCode::SignatureNotVerified},
      {"key is not a key", "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n",
       SignedBy(rsa_, kPayload), false, StatusCode::InvalidPublicKey},
      {"no key, unsigned not allowed", "", SignedBy(rsa_, kPayload), false,
       StatusCode::InvalidPublicKey},
      {"signed JSON array", pem, SignedBy(rsa_, array), false, StatusCode::InvalidInput},
      {"unsigned JSON array allowed", "", SignedBy(rsa_, array), true, StatusCode::InvalidInput},
      // The reader never sees unverified bytes: broken JSON under a bad signature is a
      // signature failure, not a parse failure.
      {"broken JSON, bad signature", pem, Wrapper(Base64(notJson), Base64(signature)), false,
       StatusCode::SignatureNotVerified},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    Value::Map data;
    data.SetString("stale", "x");
    EXPECT_EQ(KDSUtilities::VerifySignedDocument(c.key, c.document, data, c.allowUnsigned),
              c.status);
    EXPECT_TRUE(data.IsEmpty()) << data.ToJson();
  }
}

TEST_F(SignedDocumentTest, WithoutAKeyUnsignedDataIsOpenedOnlyWhenAllowed) {
  const Value::Map document = Wrapper(Base64(kPayload), "not even Base64");
  Value::Map data;
  ASSERT_EQ(KDSUtilities::VerifySignedDocument("", document, data, true), 0);
  EXPECT_EQ(data.ToJson(), kPayload);
}

}  // namespace
