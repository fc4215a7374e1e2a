#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <memory>

#include "CanonicalizePem.h"
#include "CryptoLib.h"
#include "TraceStatus.h"

// Any key type: the PEM text is read as a public key and checked in its DER form.
StatusCode CryptoLib::VerifySignature(const std::string& publicKeyPem, const Bytes& data,
                                      const Bytes& signature) {
  if (publicKeyPem.empty()) NV_RETURN_TRACED(StatusCode::InvalidPublicKey);
  if (data.empty() || signature.empty()) NV_RETURN_TRACED(StatusCode::InvalidParameter);
  std::string canonical;
  if (CanonicalizePem::Canonicalize(publicKeyPem, canonical) != StatusCode::Success)
    NV_RETURN_TRACED(StatusCode::InvalidPublicKey);
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(canonical.data(), static_cast<int>(canonical.size())), &BIO_free);
  if (!bio) NV_RETURN_TRACED(StatusCode::OpenSslFailure);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr), &EVP_PKEY_free);
  if (!key) NV_RETURN_TRACED(StatusCode::InvalidPublicKey);
  unsigned char* der = nullptr;
  const int length = i2d_PUBKEY(key.get(), &der);
  if (length <= 0) NV_RETURN_TRACED(StatusCode::OpenSslFailure);
  const Bytes derKey(der, der + length);
  OPENSSL_free(der);
  return VerifySignatureDer(derKey, data, signature);
}
