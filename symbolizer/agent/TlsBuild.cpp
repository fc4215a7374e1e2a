#include <openssl/err.h>
#include <openssl/ssl.h>

#include "TlsDetail.h"

namespace agent::tlscommon {

namespace {

using detail::CheckState;
using Check = CheckState::Check;

const std::vector<TLSVersion> kDefaultVersions = {0x0302, 0x0303, 0x0304};

Error SslError(const std::string& what) {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  char text[256] = "unknown error";
  if (code != 0) ERR_error_string_n(code, text, sizeof text);
  return Error::New(what + ": " + text);
}

int CurveNid(CurveType curve) {
  switch (curve) {
    case 23: return NID_X9_62_prime256v1;
    case 24: return NID_secp384r1;
    case 25: return NID_secp521r1;
    case 29: return NID_X25519;
  }
  return NID_undef;
}

// Suites the TLS layer does not offer (RC4, 3DES in this build) are left out; OpenSSL's
// security level is never lowered for them.
Error SetCiphers(SSL_CTX* ctx, const std::vector<CipherSuite>& suites) {
  if (suites.empty()) return {};
  SSL* probe = SSL_new(ctx);
  std::string tls12;
  std::string tls13;
  for (const CipherSuite id : suites) {
    const unsigned char bytes[2] = {static_cast<unsigned char>(id >> 8), static_cast<unsigned char>(id & 0xff)};
    const SSL_CIPHER* cipher = SSL_CIPHER_find(probe, bytes);
    if (!cipher) continue;
    std::string& list = (id >> 8) == 0x13 ? tls13 : tls12;
    list += (list.empty() ? "" : ":") + std::string((id >> 8) == 0x13 ? SSL_CIPHER_standard_name(cipher) : SSL_CIPHER_get_name(cipher));
  }
  SSL_free(probe);
  ERR_clear_error();
  if (tls12.empty() && tls13.empty()) return Error::New("none of the configured cipher suites is available");
  if (!tls12.empty() && SSL_CTX_set_cipher_list(ctx, tls12.c_str()) != 1) return SslError("cipher suites");
  if (!tls13.empty() && SSL_CTX_set_ciphersuites(ctx, tls13.c_str()) != 1) return SslError("cipher suites");
  return {};
}

Error Apply(SSL_CTX* raw, const TLSConfig* config, bool server, Check check, const std::string& host,
            bool checkVersion) {
  auto* state = new CheckState;
  delete static_cast<CheckState*>(SSL_CTX_get_ex_data(raw, detail::StateIndex()));
  SSL_CTX_set_ex_data(raw, detail::StateIndex(), state);
  state->checkVersion = checkVersion;
  if (config) state->config = *config;
  state->config.serverName = host.empty() && config ? config->serverName : host;
  state->check = check;
  const TLSConfig& c = state->config;

  const auto& versions = c.versions.empty() ? kDefaultVersions : c.versions;
  SSL_CTX_set_min_proto_version(raw, *std::min_element(versions.begin(), versions.end()));
  SSL_CTX_set_max_proto_version(raw, *std::max_element(versions.begin(), versions.end()));

  if (c.verification == TLSVerificationMode::None && config)
    logp::NewLogger("tls").Warnf("SSL/TLS verifications disabled.");

  if (c.certificate) {
    if (SSL_CTX_use_certificate(raw, c.certificate->leaf.get()) != 1) return SslError("certificate");
    for (const auto& extra : c.certificate->chain) {
      X509_up_ref(extra.get());
      SSL_CTX_add1_chain_cert(raw, extra.get());
      X509_free(extra.get());
    }
    if (SSL_CTX_use_PrivateKey(raw, c.certificate->key.get()) != 1) return SslError("private key");
  }
  const auto& trust = server ? c.clientCAs : c.rootCAs;
  if (trust) {
    SSL_CTX_set_cert_store(raw, trust->NewStore());
  } else if (!server) {
    SSL_CTX_set_default_verify_paths(raw);
  }
  if (Error error = SetCiphers(raw, c.cipherSuites)) return error;
  if (!c.curves.empty()) {
    std::vector<int> nids;
    for (const CurveType curve : c.curves) {
      if (const int nid = CurveNid(curve); nid != NID_undef) nids.push_back(nid);
    }
    if (SSL_CTX_set1_groups(raw, nids.data(), static_cast<int>(nids.size())) != 1) return SslError("curves");
  }
  if (!server && c.renegotiation == TLSRenegotiationSupport::Never) SSL_CTX_set_options(raw, SSL_OP_NO_RENEGOTIATION);
  if (server) SSL_CTX_set_options(raw, SSL_OP_NO_RENEGOTIATION);

  int verify = SSL_VERIFY_PEER;
  if (server) {
    switch (c.clientAuth) {
      case TLSClientAuth::None: verify = SSL_VERIFY_NONE; break;
      case TLSClientAuth::Optional: verify = SSL_VERIFY_PEER; break;
      case TLSClientAuth::Required: verify = SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT; break;
    }
  }
  // The pins need a verified client certificate: without one every handshake fails.
  if (server && check == Check::Pins) verify = SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT;
  SSL_CTX_set_verify(raw, verify, nullptr);
  // Strict without pins keeps the layer's own verification, host name included.
  const bool standard = c.verification == TLSVerificationMode::Strict && check != Check::Pins;
  if (standard || check == Check::Pins) {
    if (!c.serverName.empty() && !server) X509_VERIFY_PARAM_set1_host(SSL_CTX_get0_param(raw), c.serverName.c_str(), 0);
  }
  if (!standard || checkVersion) SSL_CTX_set_cert_verify_callback(raw, detail::CertVerify, nullptr);
  return {};
}

Result<SslCtxPtr> Build(const TLSConfig* config, bool server, Check check, const std::string& host) {
  SSL_CTX* raw = SSL_CTX_new(server ? TLS_server_method() : TLS_client_method());
  if (!raw) return SslError("SSL_CTX_new");
  SslCtxPtr ctx(raw, SSL_CTX_free);
  if (Error error = Apply(raw, config, server, check, host, false)) return error;
  return ctx;
}

Check ClientCheck(const TLSConfig& c) {
  switch (c.verification) {
    case TLSVerificationMode::Full: return Check::ClientFull;
    case TLSVerificationMode::Certificate: return Check::ClientCertificate;
    case TLSVerificationMode::Strict: return c.caSha256.empty() ? Check::None : Check::Pins;
    case TLSVerificationMode::None: return Check::None;
  }
  return Check::None;
}

Check ServerCheck(const TLSConfig& c) {
  switch (c.verification) {
    case TLSVerificationMode::Full: return Check::ServerFull;
    case TLSVerificationMode::Certificate: return Check::ServerCertificate;
    case TLSVerificationMode::Strict: return c.caSha256.empty() ? Check::None : Check::Pins;
    case TLSVerificationMode::None: return Check::None;
  }
  return Check::None;
}

}  // namespace

Result<SslCtxPtr> ToConfig(const TLSConfig* config) {
  if (!config) {
    TLSConfig standard;
    standard.verification = TLSVerificationMode::Strict;
    return Build(&standard, false, Check::None, "");
  }
  return Build(config, false, ClientCheck(*config), "");
}

Result<SslCtxPtr> BuildModuleClientConfig(const TLSConfig* config, const std::string& host) {
  if (!config) {
    TLSConfig verifying;  // mode full against the system's roots
    return Build(&verifying, false, Check::ClientFull, host);
  }
  return Build(config, false, ClientCheck(*config), host);
}

Error ApplyModuleClientConfig(SSL_CTX* ctx, const TLSConfig* config, const std::string& host) {
  if (!config) {
    TLSConfig verifying;
    return Apply(ctx, &verifying, false, Check::ClientFull, host, false);
  }
  return Apply(ctx, config, false, ClientCheck(*config), host, true);
}

Result<SslCtxPtr> BuildServerConfig(const TLSConfig* config, const std::string& host) {
  if (!config) {
    TLSConfig verifying;
    return Build(&verifying, true, Check::ServerFull, host);
  }
  return Build(config, true, ServerCheck(*config), host);
}

}  // namespace agent::tlscommon
