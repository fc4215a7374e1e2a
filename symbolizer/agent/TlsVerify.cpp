#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstring>

#include "TlsDetail.h"

namespace agent::tlscommon {

namespace {

std::string Lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

std::vector<std::string> Split(const std::string& text) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    const size_t dot = text.find('.', start);
    parts.push_back(text.substr(start, dot - start));
    if (dot == std::string::npos) return parts;
    start = dot + 1;
  }
}

// The 4 or 16 bytes of an address, or empty for a text that is none.
std::string ParseIp(const std::string& text) {
  unsigned char buffer[16];
  if (inet_pton(AF_INET, text.c_str(), buffer) == 1) return std::string(reinterpret_cast<char*>(buffer), 4);
  if (inet_pton(AF_INET6, text.c_str(), buffer) == 1) {
    static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(buffer, mapped, 12) == 0) return std::string(reinterpret_cast<char*>(buffer + 12), 4);
    return std::string(reinterpret_cast<char*>(buffer), 16);
  }
  return {};
}

std::string CommonName(X509* cert) {
  char text[256] = {0};
  if (X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, text, sizeof text) < 0) return {};
  return text;
}

struct Names {
  std::vector<std::string> dns;
  std::vector<std::string> ips;  // raw bytes
};

Names AltNames(X509* cert) {
  Names names;
  auto* sans = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  for (int i = 0; sans && i < sk_GENERAL_NAME_num(sans); ++i) {
    const GENERAL_NAME* name = sk_GENERAL_NAME_value(sans, i);
    if (name->type == GEN_DNS) {
      names.dns.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(name->d.dNSName)),
                             static_cast<size_t>(ASN1_STRING_length(name->d.dNSName)));
    } else if (name->type == GEN_IPADD) {
      names.ips.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(name->d.iPAddress)),
                             static_cast<size_t>(ASN1_STRING_length(name->d.iPAddress)));
    }
  }
  GENERAL_NAMES_free(sans);
  return names;
}

std::string IpText(const std::string& raw) {
  char text[INET6_ADDRSTRLEN] = {0};
  inet_ntop(raw.size() == 4 ? AF_INET : AF_INET6, raw.data(), text, sizeof text);
  return text;
}

Error HostnameError(X509* cert, const std::string& host) {
  const Names names = AltNames(cert);
  std::vector<std::string> valid;
  if (!ParseIp(host).empty()) {
    for (const auto& ip : names.ips) valid.push_back(IpText(ip));
    if (valid.empty()) return Error::New("x509: cannot validate certificate for " + host + " because it doesn't contain any IP SANs");
  } else {
    valid = names.dns;
    if (valid.empty() && !CommonName(cert).empty()) valid.push_back(CommonName(cert));
  }
  if (valid.empty()) return Error::New("x509: certificate is not valid for any names, but wanted to match " + host);
  std::string list;
  for (const auto& v : valid) list += (list.empty() ? "" : ", ") + v;
  return Error::New("x509: certificate is valid for " + list + ", not " + host);
}

std::string Sha256(const unsigned char* data, size_t size) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(data, size, digest, &length, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<char*>(digest), length);
}

std::string Der(X509* cert) {
  unsigned char* der = nullptr;
  const int length = i2d_X509(cert, &der);
  if (length <= 0) return {};
  std::string bytes(reinterpret_cast<char*>(der), static_cast<size_t>(length));
  OPENSSL_free(der);
  return bytes;
}

Result<std::string> HexDecode(const std::string& hex) {
  std::string bytes;
  for (size_t i = 0; i < hex.size(); i += 2) {
    for (size_t j = i; j < std::min(i + 2, hex.size()); ++j) {
      if (OPENSSL_hexchar2int(static_cast<unsigned char>(hex[j])) < 0)
        return Error::New(std::string("encoding/hex: invalid byte: '") + hex[j] + "'");
    }
    if (i + 1 >= hex.size()) return Error::New("encoding/hex: odd length hex string");
    bytes.push_back(static_cast<char>(OPENSSL_hexchar2int(static_cast<unsigned char>(hex[i])) * 16 +
                                      OPENSSL_hexchar2int(static_cast<unsigned char>(hex[i + 1]))));
  }
  return bytes;
}

}  // namespace

bool MatchHostnames(std::string pattern, std::string host) {
  pattern = Lower(std::move(pattern));
  host = Lower(std::move(host));
  if (!host.empty() && host.back() == '.') host.pop_back();
  if (pattern.empty() || host.empty()) return false;
  const auto p = Split(pattern);
  const auto h = Split(host);
  if (p.size() != h.size()) return false;
  for (size_t i = 0; i < p.size(); ++i) {
    if (i == 0 && p[i] == "*") continue;
    if (p[i] != h[i]) return false;
  }
  return true;
}

bool ValidHostname(std::string name, bool patternAllowed) {
  if (!patternAllowed && !name.empty() && name.back() == '.') name.pop_back();
  if (name.empty()) return false;
  const auto labels = Split(name);
  for (size_t i = 0; i < labels.size(); ++i) {
    const auto& label = labels[i];
    if (label.empty()) return false;
    if (patternAllowed && i == 0 && label == "*") continue;
    for (size_t j = 0; j < label.size(); ++j) {
      const char c = label[j];
      const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '_' || (c == '-' && j != 0);
      if (!ok) return false;
    }
  }
  return true;
}

Error VerifyHostname(X509* cert, const std::string& hostIn) {
  if (hostIn.empty()) return {};
  std::string host = hostIn;
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (const std::string ip = ParseIp(host); !ip.empty()) {
    const Names names = AltNames(cert);
    if (std::find(names.ips.begin(), names.ips.end(), ip) != names.ips.end()) return {};
    if (ParseIp(CommonName(cert)) == ip) return {};
    return HostnameError(cert, host);
  }
  Names names = AltNames(cert);
  std::vector<std::string> candidates = names.dns;
  const std::string cn = CommonName(cert);
  if ((candidates.empty() || (candidates.size() == 1 && candidates[0].empty())) && !cn.empty()) candidates = {cn};
  for (const auto& candidate : candidates) {
    if (!MatchHostnames(candidate, host)) continue;
    if (ValidHostname(candidate, true)) return {};
    return Error::New("invalid hostname in cert");
  }
  return HostnameError(cert, host);
}

bool IsHostName(const std::string& host) { return ParseIp(host).empty(); }

std::string Fingerprint(X509* cert) {
  unsigned char* der = nullptr;
  const int length = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert), &der);
  if (length <= 0) return {};
  const std::string digest = Sha256(der, static_cast<size_t>(length));
  OPENSSL_free(der);
  unsigned char text[64];
  const int n = EVP_EncodeBlock(text, reinterpret_cast<const unsigned char*>(digest.data()), static_cast<int>(digest.size()));
  return std::string(reinterpret_cast<char*>(text), static_cast<size_t>(n));
}

namespace detail {

int ErrorIndex() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr,
                                                [](void*, void* p, CRYPTO_EX_DATA*, int, long, void*) {
                                                  delete static_cast<std::string*>(p);
                                                });
  return index;
}

int StateIndex() {
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr,
                                                    [](void*, void* p, CRYPTO_EX_DATA*, int, long, void*) {
                                                      delete static_cast<CheckState*>(p);
                                                    });
  return index;
}

void SetCheckError(SSL* ssl, const std::string& text) {
  delete static_cast<std::string*>(SSL_get_ex_data(ssl, ErrorIndex()));
  SSL_set_ex_data(ssl, ErrorIndex(), new std::string(text));
}

Error PinTest(const TLSConfig& config, STACK_OF(X509) * chain) {
  for (int i = 0; chain && i < sk_X509_num(chain); ++i) {
    const std::string fp = Fingerprint(sk_X509_value(chain, i));
    if (std::find(config.caSha256.begin(), config.caSha256.end(), fp) != config.caSha256.end()) return {};
  }
  return Error::New("provided CA certificate pins doesn't match any of the certificate authorities used to validate the certificate");
}

Error TrustRootCA(CheckState& state, STACK_OF(X509) * peer) {
  const auto log = logp::NewLogger("tls");
  log.Infof("'ca_trusted_fingerprint' set, looking for matching fingerprints");
  auto bytes = HexDecode(state.config.caTrustedFingerprint);
  if (!bytes.ok()) return Error::New("decode 'ca_trusted_fingerprint': " + bytes.error().Message());
  for (int i = 0; peer && i < sk_X509_num(peer); ++i) {
    X509* cert = sk_X509_value(peer, i);
    const std::string der = Der(cert);
    if (Sha256(reinterpret_cast<const unsigned char*>(der.data()), der.size()) != bytes.value()) continue;
    if (X509_check_ca(cert) > 0) {
      log.Infof("CA certificate matching 'ca_trusted_fingerprint' found, adding it to 'certificate_authorities'");
      std::lock_guard lock(state.rootsMutex);
      if (!state.config.rootCAs) state.config.rootCAs = std::make_shared<CertPool>();
      state.config.rootCAs->Add(cert);
      return {};
    }
    log.Infof("Certificate matching 'ca_trusted_fingerprint' found, but is not a CA certificate");
  }
  log.Warnf("no CA certificate matching the fingerprint");
  return {};
}

Error VerifyChain(CheckState& state, STACK_OF(X509) * peer, const std::shared_ptr<CertPool>& roots,
                  bool serverAuth) {
  X509* leaf = sk_X509_value(peer, 0);
  STACK_OF(X509)* intermediates = sk_X509_new_null();
  for (int i = 1; i < sk_X509_num(peer); ++i) sk_X509_push(intermediates, sk_X509_value(peer, i));
  X509_STORE* store = nullptr;
  {
    std::lock_guard lock(state.rootsMutex);
    if (roots) {
      store = roots->NewStore();
    } else {
      store = X509_STORE_new();
      X509_STORE_set_default_paths(store);
    }
  }
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  X509_STORE_CTX_init(ctx, store, leaf, intermediates);
  if (serverAuth) X509_STORE_CTX_set_purpose(ctx, X509_PURPOSE_SSL_SERVER);
  Error error;
  if (X509_verify_cert(ctx) != 1) {
    error = Error::New(std::string("x509: ") + X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx)));
  } else if (!state.config.caSha256.empty()) {
    STACK_OF(X509)* chain = X509_STORE_CTX_get1_chain(ctx);
    error = PinTest(state.config, chain);
    sk_X509_pop_free(chain, X509_free);
  }
  ERR_clear_error();
  X509_STORE_CTX_free(ctx);
  X509_STORE_free(store);
  sk_X509_free(intermediates);
  return error;
}

// The peer's certificates in the order sent, leaf first.
STACK_OF(X509) * PeerChain(X509_STORE_CTX* ctx) {
  STACK_OF(X509)* peer = sk_X509_new_null();
  X509* leaf = X509_STORE_CTX_get0_cert(ctx);
  if (leaf) sk_X509_push(peer, leaf);
  STACK_OF(X509)* rest = X509_STORE_CTX_get0_untrusted(ctx);
  for (int i = 0; rest && i < sk_X509_num(rest); ++i) {
    X509* cert = sk_X509_value(rest, i);
    if (cert != leaf && X509_cmp(cert, leaf) != 0) sk_X509_push(peer, cert);
  }
  return peer;
}

Error RunCheck(CheckState& state, X509_STORE_CTX* ctx, SSL* ssl) {
  using Check = CheckState::Check;
  STACK_OF(X509)* peer = PeerChain(ctx);
  Error error;
  const bool client = state.check == Check::ClientFull || state.check == Check::ClientCertificate;
  if (state.check == Check::Pins) {
    // Strict: the layer's own verification first, then the pins on what it built.
    if (!state.config.caTrustedFingerprint.empty()) error = TrustRootCA(state, peer);
    if (!error) {
      if (X509_verify_cert(ctx) != 1) {
        error = Error::New(std::string("x509: ") + X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx)));
      } else {
        error = PinTest(state.config, X509_STORE_CTX_get0_chain(ctx));
      }
    }
  } else if (client) {
    if (!state.config.caTrustedFingerprint.empty()) error = TrustRootCA(state, peer);
    if (!error && sk_X509_num(peer) == 0) error = Error::New("missing peer certificates");
    if (!error) error = VerifyChain(state, peer, state.config.rootCAs, true);
    if (!error && state.check == Check::ClientFull) {
      std::string host = state.config.serverName;
      if (host.empty() && ssl) {
        const char* sni = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
        if (sni) host = sni;
      }
      error = host.empty() ? Error::New("x509: certificate is not valid for any names, but wanted to match ")
                           : VerifyHostname(sk_X509_value(peer, 0), host);
    }
  } else {
    if (sk_X509_num(peer) == 0) {
      if (state.config.clientAuth == TLSClientAuth::Required) error = Error::New("missing peer certificates");
    } else {
      error = VerifyChain(state, peer, state.config.clientCAs, false);
      if (!error && state.check == Check::ServerFull && ssl) {
        const char* sni = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
        if (sni) error = VerifyHostname(sk_X509_value(peer, 0), sni);
      }
    }
  }
  sk_X509_free(peer);
  if (error) X509_STORE_CTX_set_error(ctx, X509_V_ERR_APPLICATION_VERIFICATION);
  return error;
}

int CertVerify(X509_STORE_CTX* ctx, void*) {
  SSL* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(ctx, SSL_get_ex_data_X509_STORE_CTX_idx()));
  auto* state = ssl ? static_cast<CheckState*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), StateIndex())) : nullptr;
  if (!state) return 0;
  Error error;
  if (state->checkVersion) error = CheckVersion(state->config, static_cast<TLSVersion>(SSL_version(ssl)));
  if (!error && state->check == CheckState::Check::None) {
    // Strict without pins keeps the layer's own verification; none accepts.
    if (state->config.verification != TLSVerificationMode::Strict) return 1;
    return X509_verify_cert(ctx) == 1 ? 1 : 0;
  }
  if (!error) error = RunCheck(*state, ctx, ssl);
  if (!error) return 1;
  if (ssl) SetCheckError(ssl, error.Message());
  return 0;
}

}  // namespace detail

Error CheckVersion(const TLSConfig& config, TLSVersion version) {
  static const std::vector<TLSVersion> kDefault = {0x0302, 0x0303, 0x0304};
  const auto& allowed = config.versions.empty() ? kDefault : config.versions;
  if (std::find(allowed.begin(), allowed.end(), version) != allowed.end()) return {};
  return Error::New("tls version " + VersionString(version) + " not configured");
}

std::string CheckError(SSL* ssl) {
  auto* text = static_cast<std::string*>(SSL_get_ex_data(ssl, detail::ErrorIndex()));
  return text ? *text : std::string();
}

}  // namespace agent::tlscommon
