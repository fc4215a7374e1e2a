#include <openssl/asn1.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "TlsConfig.h"

namespace agent::tlscommon {

void X509Free::operator()(X509* x) const { X509_free(x); }
void KeyFree::operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }

namespace {

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;

BioPtr MemoryBio(const std::string& text) {
  return BioPtr(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

std::string BioText(BIO* bio) {
  char* bytes = nullptr;
  const long size = BIO_get_mem_data(bio, &bytes);
  return std::string(bytes, static_cast<size_t>(size));
}

std::string OpenSslError() {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown error";
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

struct Block {
  std::string type;
  std::string header;
  std::string data;
};

// Every PEM block of the text, in order, until the first place that holds none.
std::vector<Block> DecodeBlocks(const std::string& text) {
  std::vector<Block> blocks;
  auto in = MemoryBio(text);
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long length = 0;
    if (PEM_read_bio(in.get(), &name, &header, &data, &length) != 1) break;
    blocks.push_back({name, header, std::string(reinterpret_cast<char*>(data), static_cast<size_t>(length))});
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  ERR_clear_error();
  return blocks;
}

std::string Encode(const Block& block) {
  BioPtr out(BIO_new(BIO_s_mem()));
  PEM_write_bio(out.get(), block.type.c_str(), "",
                reinterpret_cast<const unsigned char*>(block.data.data()), static_cast<long>(block.data.size()));
  return BioText(out.get());
}

int PassphraseCallback(char* buffer, int size, int, void* user) {
  const auto* pass = static_cast<const std::string*>(user);
  const int n = std::min(size, static_cast<int>(pass->size()));
  std::copy_n(pass->data(), n, buffer);
  return n;
}

// Every PEM block holds one whole DER sequence. A wrong passphrase gets past the padding check
// about once in 256 tries, and what it decrypts to then is not one.
bool IsOneDerSequence(const unsigned char* data, long length) {
  const unsigned char* at = data;
  long content = 0;
  int tag = 0;
  int objectClass = 0;
  const int flags = ASN1_get_object(&at, &content, &tag, &objectClass, length);
  ERR_clear_error();
  return (flags & 0x80) == 0 && (flags & V_ASN1_CONSTRUCTED) != 0 && tag == V_ASN1_SEQUENCE &&
         objectClass == V_ASN1_UNIVERSAL && at + content == data + length;
}

Error DecryptLegacy(Block& block, const std::string& passphrase) {
  EVP_CIPHER_INFO cipher;
  std::string header = block.header;
  if (PEM_get_EVP_CIPHER_INFO(header.data(), &cipher) != 1)
    return Error::New("failed to decrypt pem: " + OpenSslError());
  long length = static_cast<long>(block.data.size());
  auto* data = reinterpret_cast<unsigned char*>(block.data.data());
  std::string pass = passphrase;
  if (PEM_do_header(&cipher, data, &length, PassphraseCallback, &pass) != 1 ||
      !IsOneDerSequence(data, length))
    return Error::New("failed to decrypt pem: x509: decryption password incorrect");
  block.data.resize(static_cast<size_t>(length));
  block.header.clear();
  return {};
}

Error DecryptPkcs8(Block& block, const std::string& passphrase) {
  const auto* p = reinterpret_cast<const unsigned char*>(block.data.data());
  X509_SIG* sig = d2i_X509_SIG(nullptr, &p, static_cast<long>(block.data.size()));
  PKCS8_PRIV_KEY_INFO* info =
      sig ? PKCS8_decrypt(sig, passphrase.data(), static_cast<int>(passphrase.size())) : nullptr;
  X509_SIG_free(sig);
  if (!info) return Error::New("failed to parse key: " + OpenSslError());
  KeyPtr key(EVP_PKCS82PKEY(info));
  if (!key) {
    PKCS8_PRIV_KEY_INFO_free(info);
    return Error::New("failed to parse key: " + OpenSslError());
  }
  const int id = EVP_PKEY_get_base_id(key.get());
  if (id != EVP_PKEY_RSA && id != EVP_PKEY_EC) {
    PKCS8_PRIV_KEY_INFO_free(info);
    return Error::New(std::string("unknown key type ") + OBJ_nid2sn(id));
  }
  unsigned char* der = nullptr;
  const int length = i2d_PKCS8_PRIV_KEY_INFO(info, &der);
  PKCS8_PRIV_KEY_INFO_free(info);
  if (length <= 0) return Error::New("failed to marshal decrypted private key: " + OpenSslError());
  block.data.assign(reinterpret_cast<char*>(der), static_cast<size_t>(length));
  OPENSSL_free(der);
  block.type = id == EVP_PKEY_RSA ? "RSA PRIVATE KEY" : "ECDSA PRIVATE KEY";
  return {};
}

bool EndsWith(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace

Result<std::shared_ptr<const Certificate>> LoadKeyPair(const std::string& certPem, const std::string& keyPem) {
  auto cert = std::make_shared<Certificate>();
  for (const auto& block : DecodeBlocks(certPem)) {
    if (block.type != "CERTIFICATE") continue;
    const auto* p = reinterpret_cast<const unsigned char*>(block.data.data());
    X509Ptr x(d2i_X509(nullptr, &p, static_cast<long>(block.data.size())));
    if (!x) return Error::New("tls: failed to parse certificate: " + OpenSslError());
    if (!cert->leaf) {
      cert->leaf = std::move(x);
    } else {
      cert->chain.push_back(std::move(x));
    }
  }
  if (!cert->leaf) return Error::New("tls: failed to find any PEM data in certificate input");
  for (const auto& block : DecodeBlocks(keyPem)) {
    if (!EndsWith(block.type, " PRIVATE KEY") && block.type != "PRIVATE KEY") continue;
    const auto* p = reinterpret_cast<const unsigned char*>(block.data.data());
    cert->key.reset(d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(block.data.size())));
    if (!cert->key) return Error::New("tls: failed to parse private key");
    break;
  }
  ERR_clear_error();
  if (!cert->key) return Error::New("tls: failed to find PEM block with type ending in \"PRIVATE KEY\" in key input");
  if (X509_check_private_key(cert->leaf.get(), cert->key.get()) != 1) {
    ERR_clear_error();
    return Error::New("tls: private key does not match public key");
  }
  return std::shared_ptr<const Certificate>(std::move(cert));
}

namespace {

Error Join(const std::vector<Error>& errors) {
  std::string text;
  for (const auto& e : errors) text += (text.empty() ? "" : "\n") + e.Message();
  return Error::New(text);
}

}  // namespace

Error CertificateConfig::Validate() const {
  if (!certificate.empty() && key.empty()) return Error::New("key file not configured");
  if (certificate.empty() && !key.empty()) return Error::New("certificate file not configured");
  return {};
}

Error ServerConfig::Validate() const {
  if (enabled.value_or(true) && certificate.certificate.empty())
    return Error::New("certificate file not configured");
  return certificate.Validate();
}

bool IsPEMString(const std::string& text) {
  const auto first = text.find_first_not_of(" \t\r\n\v\f");
  return first != std::string::npos && text[first] == '-';
}

Result<PEMSource> NewPEMReader(const std::string& source) {
  if (IsPEMString(source)) return PEMSource{source, "inline"};
  std::ifstream file(source, std::ios::binary);
  if (!file) return Error::New("open " + source + ": no such file or directory");
  std::ostringstream text;
  text << file.rdbuf();
  if (file.bad()) return Error::New("read " + source + ": input/output error");
  return PEMSource{text.str(), source};
}

Result<std::string> ReadPEMFile(const logp::Logger& log, const std::string& source,
                                const std::string& passphrase) {
  auto reader = NewPEMReader(source);
  if (!reader.ok()) return reader.error();
  std::vector<Block> blocks = DecodeBlocks(reader->text);
  if (blocks.empty()) return Error::New("no pem file");
  std::string out;
  for (auto& block : blocks) {
    if (block.header.find("DEK-Info") != std::string::npos) {
      Error error = passphrase.empty() ? Error::New("no passphrase available") : DecryptLegacy(block, passphrase);
      if (error) {
        log.Errorf("Dropping encrypted pem block with private key, block type '" + block.type + "': " + error.Message());
        continue;
      }
    } else if (block.type == "ENCRYPTED PRIVATE KEY") {
      Error error = passphrase.empty() ? Error::New("no passphrase available") : DecryptPkcs8(block, passphrase);
      if (error) {
        log.Errorf("Dropping encrypted pem block with private key, block type '" + block.type +
                   "', could not decypt as PKCS8: " + error.Message());
        continue;
      }
    }
    out += Encode(block);
  }
  if (out.empty()) return Error::New("no PEM blocks");
  return out;
}

Result<std::shared_ptr<const Certificate>> LoadCertificate(const CertificateConfig& settings) {
  const auto log = logp::NewLogger("tls");
  if (Error error = settings.Validate()) return error;
  if (settings.certificate.empty()) return std::shared_ptr<const Certificate>();
  std::string passphrase = settings.passphrase;
  if (passphrase.empty() && !settings.passphrasePath.empty()) {
    std::ifstream file(settings.passphrasePath, std::ios::binary);
    if (!file) return Error::New("unable to read passphrase_file: open " + settings.passphrasePath + ": no such file or directory");
    std::ostringstream text;
    text << file.rdbuf();
    passphrase = text.str();
  }
  const std::string certName = IsPEMString(settings.certificate) ? "inline" : settings.certificate;
  const std::string keyName = IsPEMString(settings.key) ? "inline" : settings.key;
  auto certPem = ReadPEMFile(log, settings.certificate, passphrase);
  if (!certPem.ok()) {
    log.Errorf("Failed reading certificate file " + certName + ": " + certPem.error().Message());
    return Error::New(certPem.error().Message() + " " + certName);
  }
  auto keyPem = ReadPEMFile(log, settings.key, passphrase);
  if (!keyPem.ok()) {
    log.Errorf("Failed reading key file: " + keyPem.error().Message());
    return Error::New(keyPem.error().Message() + " " + keyName);
  }
  auto pair = LoadKeyPair(certPem.value(), keyPem.value());
  if (!pair.ok()) {
    log.Errorf("Failed loading client certificate " + pair.error().Message());
    return pair.error();
  }
  if (keyName == "inline") {
    log.Debugf("Loading certificate: " + certName + " with key from PEM string in config");
  } else {
    log.Debugf("Loading certificate: " + certName + " and key " + keyName);
  }
  return pair;
}

Authorities LoadCertificateAuthorities(const std::vector<std::string>& entries) {
  const auto log = logp::NewLogger("tls");
  Authorities result;
  if (entries.empty()) return result;
  result.pool = std::make_shared<CertPool>();
  for (const auto& entry : entries) {
    auto reader = NewPEMReader(entry);
    if (!reader.ok()) {
      log.Errorf("Failed reading CA certificate: " + reader.error().Message());
      result.errors.push_back(Error::New(reader.error().Message() + " reading " + entry));
      continue;
    }
    size_t added = 0;
    for (const auto& block : DecodeBlocks(reader->text)) {
      if (block.type != "CERTIFICATE") continue;
      const auto* p = reinterpret_cast<const unsigned char*>(block.data.data());
      X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(block.data.size())));
      if (!cert) continue;
      result.pool->Add(cert.get());
      ++added;
    }
    ERR_clear_error();
    if (added == 0) {
      log.Errorf("Failed to add CA to the cert pool, CA is not a valid PEM document");
      result.errors.push_back(Error::New("file is not a certificate adding " + reader->name + " to the list of known CAs"));
      continue;
    }
    log.Debugf("Successfully loaded CA certificate: " + reader->name);
  }
  return result;
}

bool CertPool::Add(X509* cert) {
  std::lock_guard lock(mutex_);
  for (const auto& held : certs_) {
    if (X509_cmp(held.get(), cert) == 0) return false;
  }
  X509_up_ref(cert);
  certs_.emplace_back(cert);
  return true;
}

size_t CertPool::Size() const {
  std::lock_guard lock(mutex_);
  return certs_.size();
}

X509_STORE* CertPool::NewStore() const {
  X509_STORE* store = X509_STORE_new();
  std::lock_guard lock(mutex_);
  for (const auto& cert : certs_) X509_STORE_add_cert(store, cert.get());
  return store;
}

namespace {

// The certificate and the authorities of either side, with every failure joined.
template <class S>
Result<std::shared_ptr<TLSConfig>> LoadCommon(const S& settings, Authorities& cas) {
  std::vector<Error> errors;
  auto cert = LoadCertificate(settings.certificate);
  if (!cert.ok()) errors.push_back(cert.error());
  cas = LoadCertificateAuthorities(settings.certificateAuthorities);
  errors.insert(errors.end(), cas.errors.begin(), cas.errors.end());
  if (!errors.empty()) return Join(errors);
  auto config = std::make_shared<TLSConfig>();
  config->versions = settings.versions;
  config->verification = settings.verificationMode;
  config->certificate = cert.value();
  config->cipherSuites = settings.cipherSuites;
  config->curves = settings.curves;
  config->caSha256 = settings.caSha256;
  return config;
}

}  // namespace

Result<std::shared_ptr<TLSConfig>> LoadTLSConfig(const Config* settings) {
  if (!settings || !settings->enabled.value_or(true)) return std::shared_ptr<TLSConfig>();
  Authorities cas;
  auto config = LoadCommon(*settings, cas);
  if (!config.ok()) return config;
  config.value()->rootCAs = cas.pool;
  config.value()->renegotiation = settings->renegotiation;
  config.value()->caTrustedFingerprint = settings->caTrustedFingerprint;
  return config;
}

Result<std::shared_ptr<TLSConfig>> LoadTLSServerConfig(const ServerConfig* settings) {
  if (!settings || !settings->enabled.value_or(true)) return std::shared_ptr<TLSConfig>();
  Authorities cas;
  auto config = LoadCommon(*settings, cas);
  if (!config.ok()) return config;
  config.value()->clientCAs = cas.pool;
  config.value()->clientAuth = settings->clientAuth.value_or(TLSClientAuth::None);
  return config;
}

}  // namespace agent::tlscommon
