#include "support/TestPki.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <stdexcept>

#include "StringLib.h"

namespace TestPki {

namespace {

std::string PemOf(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  long length = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<size_t>(length));
  BIO_free(bio);
  return out;
}

std::string PemOf(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long length = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<size_t>(length));
  BIO_free(bio);
  return out;
}

std::string FingerprintOf(X509* cert) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  X509_digest(cert, EVP_sha256(), digest, &length);
  std::string out;
  StringLib::HexEncode(digest, length, out);
  return out;
}

void AddExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (ext == nullptr) throw std::runtime_error("test PKI: bad extension " + value);
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

enum class Role { Ca, Server, Client };

Issued Make(const std::string& name, const Issued* issuer, Role role,
            const std::string& altNames) {
  static long serial = 1000;
  std::shared_ptr<EVP_PKEY> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  if (!key) throw std::runtime_error("test PKI: key generation failed");
  std::shared_ptr<X509> cert(X509_new(), X509_free);
  X509* c = cert.get();
  X509_set_version(c, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(c), ++serial);
  X509_gmtime_adj(X509_getm_notBefore(c), -3600);
  X509_gmtime_adj(X509_getm_notAfter(c), 3600L * 24);
  X509_set_pubkey(c, key.get());
  X509_NAME* subject = X509_get_subject_name(c);
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(name.c_str()), -1, -1, 0);
  X509* signer = issuer != nullptr ? issuer->cert.get() : c;
  EVP_PKEY* signerKey = issuer != nullptr ? issuer->key.get() : key.get();
  X509_set_issuer_name(c, X509_get_subject_name(signer));
  if (role == Role::Ca) {
    AddExtension(c, signer, NID_basic_constraints, "critical,CA:TRUE");
    AddExtension(c, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    AddExtension(c, signer, NID_basic_constraints, "critical,CA:FALSE");
    if (!altNames.empty()) AddExtension(c, signer, NID_subject_alt_name, altNames);
    AddExtension(c, signer, NID_ext_key_usage, role == Role::Client ? "clientAuth" : "serverAuth");
  }
  X509_sign(c, signerKey, EVP_sha256());
  return Issued{cert, key, PemOf(c), PemOf(key.get()), FingerprintOf(c)};
}

}  // namespace

Issued MakeCa(const std::string& name, const Issued* issuer) {
  return Make(name, issuer, Role::Ca, "");
}

Issued MakeLeaf(const std::string& name, const Issued& issuer, const std::string& altNames,
                bool client) {
  return Make(name, &issuer, client ? Role::Client : Role::Server, altNames);
}

Issued MakeForgedLeaf(const std::string& name, const Issued& claimed) {
  Issued impostor = claimed;
  impostor.key.reset(EVP_EC_gen("P-256"), EVP_PKEY_free);
  return Make(name, &impostor, Role::Server, "IP:127.0.0.1,IP:::1,DNS:localhost");
}

Issued MakeSelfSigned(const std::string& name) {
  return Make(name, nullptr, Role::Server, "IP:127.0.0.1,IP:::1,DNS:localhost");
}

}  // namespace TestPki
