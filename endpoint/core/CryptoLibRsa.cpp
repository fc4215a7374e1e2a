#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <memory>
#include <new>

#include "CanonicalizePem.h"
#include "CryptoLib.h"
#include "TraceStatus.h"

namespace {

struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct KeyContextFree {
  void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
};
struct DigestContextFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
using Bio = std::unique_ptr<BIO, BioFree>;
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using KeyContext = std::unique_ptr<EVP_PKEY_CTX, KeyContextFree>;
using DigestContext = std::unique_ptr<EVP_MD_CTX, DigestContextFree>;

Bio MemoryStream(const void* data, size_t length) {
  return Bio(BIO_new_mem_buf(data, static_cast<int>(length)));
}

StatusCode SetUpOaep(EVP_PKEY_CTX* ctx) {
  if (EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_OAEP_PADDING) <= 0 ||
      EVP_PKEY_CTX_set_rsa_oaep_md(ctx, EVP_sha256()) <= 0 ||
      EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, EVP_sha256()) <= 0)
    return StatusCode::OpenSslFailure;
  return StatusCode::Success;
}

// Verifies a SHA-256 signature; the caller maps an OpenSSL failure to its own status.
enum class Verdict { Match, Mismatch, SetUpFailed, UpdateFailed };

Verdict VerifySha256(EVP_PKEY* key, const uint8_t* data, size_t dataLength,
                     const uint8_t* signature, size_t signatureLength) {
  DigestContext ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key) != 1)
    return Verdict::SetUpFailed;
  if (EVP_DigestVerifyUpdate(ctx.get(), data, dataLength) != 1) return Verdict::UpdateFailed;
  return EVP_DigestVerifyFinal(ctx.get(), signature, signatureLength) == 1 ? Verdict::Match
                                                                           : Verdict::Mismatch;
}

}  // namespace

StatusCode CryptoLib::VerifyRsaSignaturePem(const std::string& publicKeyPem, const Buffer& data,
                                            const Buffer& signature) {
  std::string canonical;
  StatusCode status = CanonicalizePem::Canonicalize(publicKeyPem, canonical);
  if (status != StatusCode::Success) {
    NV_TRACE_SET(status);
    NV_LOG(LogError, "Failed to canonicalize PEM key");
    NV_RETURN_TRACED(StatusCode::InvalidPublicKey);
  }
  Bio bio = MemoryStream(canonical.data(), canonical.size());
  if (!bio) {
    NV_LOG(LogError, "Failed to read in PEM key");
    NV_RETURN_TRACED(StatusCode::InvalidPublicKey);
  }
  // A PUBLIC KEY block holding an RSA key, nothing else.
  Key key(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
  if (!key || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA) {
    NV_LOG(LogError, "Failed to convert PEM to RSA format");
    NV_RETURN_TRACED(StatusCode::InvalidPublicKey);
  }
  switch (VerifySha256(key.get(), data.GetData(), data.GetSize(), signature.GetData(),
                       signature.GetSize())) {
    case Verdict::SetUpFailed:
      NV_LOG(LogDebug, "Failed to initialize signature verification engine");
      NV_RETURN_TRACED(StatusCode::InvalidPublicKey);
    case Verdict::UpdateFailed:
      NV_LOG(LogDebug, "Failed to execute signature verification");
      NV_RETURN_TRACED(StatusCode::SignatureNotVerified);
    case Verdict::Mismatch:
      NV_LOG(LogDebug, "Failed to verify RSA signature");
      NV_RETURN_TRACED(StatusCode::SignatureNotVerified);
    case Verdict::Match:
      break;
  }
  NV_LOG(LogDebug, "RSA signature verified");
  return StatusCode::Success;
}

StatusCode CryptoLib::VerifySignatureDer(const Bytes& publicKeyDer, const Bytes& data,
                                         const Bytes& signature) {
  if (publicKeyDer.empty()) NV_RETURN_TRACED(StatusCode::InvalidPublicKey);
  if (data.empty() || signature.empty()) NV_RETURN_TRACED(StatusCode::InvalidParameter);
  Bio bio = MemoryStream(publicKeyDer.data(), publicKeyDer.size());
  if (!bio) NV_RETURN_TRACED(StatusCode::OpenSslFailure);
  Key key(d2i_PUBKEY_bio(bio.get(), nullptr));
  if (!key) NV_RETURN_TRACED(StatusCode::InvalidPublicKey);
  switch (VerifySha256(key.get(), data.data(), data.size(), signature.data(), signature.size())) {
    case Verdict::SetUpFailed:
    case Verdict::UpdateFailed:
      NV_RETURN_TRACED(StatusCode::OpenSslFailure);
    case Verdict::Mismatch:
      NV_RETURN_TRACED(StatusCode::SignatureNotVerified);
    case Verdict::Match:
      break;
  }
  return StatusCode::Success;
}

StatusCode CryptoLib::CheckPublicKeyDer(const Bytes& publicKeyDer) {
  if (publicKeyDer.empty()) NV_RETURN_TRACED(StatusCode::InvalidPublicKey);
  Bio bio = MemoryStream(publicKeyDer.data(), publicKeyDer.size());
  if (!bio) NV_RETURN_TRACED(StatusCode::OpenSslFailure);
  Key key(d2i_PUBKEY_bio(bio.get(), nullptr));
  if (!key) NV_RETURN_TRACED(StatusCode::InvalidPublicKey);
  return StatusCode::Success;
}

namespace {

// The two OAEP directions differ only in the key reader, the OpenSSL calls and the statuses.
struct OaepDirection {
  EVP_PKEY* (*readKey)(BIO*, EVP_PKEY**, pem_password_cb*, void*);
  int (*init)(EVP_PKEY_CTX*);
  int (*apply)(EVP_PKEY_CTX*, unsigned char*, size_t*, const unsigned char*, size_t);
  StatusCode badKey;
  StatusCode applyFailed;
};

StatusCode RsaOaep(const OaepDirection& direction, const std::string& pem, const Buffer& input,
                   Buffer& output) {
  std::string canonical;
  StatusCode status = CanonicalizePem::Canonicalize(pem, canonical);
  if (status != StatusCode::Success) NV_RETURN_TRACED(status);

  status = [&]() -> StatusCode {
    Bio bio = MemoryStream(canonical.data(), canonical.size());
    if (!bio) return direction.badKey;
    Key key(direction.readKey(bio.get(), nullptr, nullptr, nullptr));
    if (!key || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA) return direction.badKey;
    KeyContext ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
    if (!ctx || direction.init(ctx.get()) <= 0 || SetUpOaep(ctx.get()) != 0)
      return StatusCode::OpenSslFailure;
    size_t length = 0;
    if (direction.apply(ctx.get(), nullptr, &length, input.GetData(), input.GetSize()) <= 0)
      return StatusCode::OpenSslFailure;
    try {
      output.Resize(length);
    } catch (const std::bad_alloc&) {
      return StatusCode::OutOfMemory;
    } catch (...) {
      return StatusCode::UnknownExceptionOccurred;
    }
    if (direction.apply(ctx.get(), output.GetData(), &length, input.GetData(), input.GetSize()) <=
        0)
      return direction.applyFailed;
    output.Resize(length);
    return StatusCode::Success;
  }();
  OPENSSL_cleanse(canonical.data(), canonical.size());
  if (status != StatusCode::Success) {
    output.Clear();
    NV_RETURN_TRACED(status);
  }
  return StatusCode::Success;
}

}  // namespace

StatusCode CryptoLib::RsaEncryptOaep(const std::string& publicKeyPem, const Buffer& plain,
                                     Buffer& cipher) {
  static const OaepDirection kEncrypt = {PEM_read_bio_PUBKEY, EVP_PKEY_encrypt_init,
                                         EVP_PKEY_encrypt, StatusCode::InvalidPublicKey,
                                         StatusCode::EncryptFailed};
  return RsaOaep(kEncrypt, publicKeyPem, plain, cipher);
}

StatusCode CryptoLib::RsaDecryptOaep(const std::string& privateKeyPem, const Buffer& cipher,
                                     Buffer& plain) {
  static const OaepDirection kDecrypt = {PEM_read_bio_PrivateKey, EVP_PKEY_decrypt_init,
                                         EVP_PKEY_decrypt, StatusCode::InvalidPrivateKey,
                                         StatusCode::DecryptionFailed};
  return RsaOaep(kDecrypt, privateKeyPem, cipher, plain);
}
