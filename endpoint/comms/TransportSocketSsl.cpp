#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <memory>

#include "CanonicalizePem.h"
#include "CryptoLib.h"
#include "Log.h"
#include "StringLib.h"
#include "TlsCipherSuites.h"
#include "TraceStatus.h"
#include "TransportSocket.h"

namespace Comms::Transport {

namespace {

constexpr int kMaxChainCertificates = 20;

struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
struct CtxFree {
  void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};
struct StoreCtxFree {
  void operator()(X509_STORE_CTX* ctx) const { X509_STORE_CTX_free(ctx); }
};
struct X509Free {
  void operator()(X509* cert) const { X509_free(cert); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;

BioPtr MemoryBio(const std::string& text) {
  return BioPtr(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

// Keys are read without a pass phrase, never from a terminal prompt.
int NoPassphrase(char*, int, int, void*) { return 0; }

void LogNames(X509* cert) {
  std::string subject;
  std::string issuer;
  if (SslSocket::ReadClientCertificateNames(cert, subject, issuer) != 0) return;
  NV_LOG(LogDebug, "  Subject: %s", subject.c_str());
  NV_LOG(LogDebug, "  Issuer: %s", issuer.c_str());
}

std::string Fingerprint(X509* cert) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  std::string hex;
  if (X509_digest(cert, EVP_sha256(), digest, &length) != 1 ||
      StringLib::HexEncode(digest, length, hex) != 0)
    return {};
  return hex;
}

std::string CertificatePem(X509* cert) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio) {
    NV_LOG(LogError, "Failed to create BIO to hold peer certificate");
    return {};
  }
  if (PEM_write_bio_X509(bio.get(), cert) != 1) return {};
  char* data = nullptr;
  long length = BIO_get_mem_data(bio.get(), &data);
  return length > 0 ? std::string(data, static_cast<size_t>(length)) : std::string();
}

// The chain verified again, now with the accepted CA among the trusted certificates.
int Reverify(X509_STORE_CTX* ctx, const std::string& anchorPem) {
  X509_STORE* store = X509_STORE_CTX_get0_store(ctx);
  BioPtr bio = MemoryBio(anchorPem);
  X509Ptr anchor(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  if (store == nullptr || !anchor || X509_STORE_add_cert(store, anchor.get()) != 1) return 0;
  std::unique_ptr<X509_STORE_CTX, StoreCtxFree> fresh(X509_STORE_CTX_new());
  if (!fresh || X509_STORE_CTX_init(fresh.get(), store, X509_STORE_CTX_get0_cert(ctx),
                                    X509_STORE_CTX_get0_untrusted(ctx)) != 1)
    return 0;
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(fresh.get());
  X509_VERIFY_PARAM_set1(param, X509_STORE_CTX_get0_param(ctx));
  // An accepted intermediate may end the chain, as it does for the HTTP client.
  X509_VERIFY_PARAM_set_flags(param, X509_V_FLAG_PARTIAL_CHAIN);
  const int result = X509_verify_cert(fresh.get());
  X509_STORE_CTX_set_error(ctx, X509_STORE_CTX_get_error(fresh.get()));
  if (result > 0) X509_STORE_CTX_set0_verified_chain(ctx, X509_STORE_CTX_get1_chain(fresh.get()));
  return result > 0 ? 1 : 0;
}

int VerifyCallback(X509_STORE_CTX* ctx, void* arg) {
  return SslSocket::VerifyPeerChain(ctx, static_cast<TlsConfig*>(arg));
}

}  // namespace

StatusCode SslSocket::Validate() const {
  StatusCode status = TcpSocket::Validate();
  if (status != 0) return status;
  if (!config.tls.enabled) NV_RETURN_TRACED(StatusCode::InvalidState);
  return 0;
}

StatusCode SslSocket::Send(const char* data, size_t length, size_t* sent) {
  return SendWith(TlsWrite, "SslSocket", data, length, sent);
}

StatusCode SslSocket::Receive(void* buffer, size_t capacity, size_t* received) {
  return ReceiveWith(TlsRead, "SslSocket", buffer, capacity, received);
}

StatusCode SslSocket::ReadClientCertificateNames(X509* cert, std::string& subject,
                                                 std::string& issuer) {
  if (cert == nullptr) NV_RETURN_TRACED(StatusCode::OpenSslFailure);
  if (!subject.empty() || !issuer.empty()) NV_RETURN_TRACED(StatusCode::InvalidParameter);
  struct Name {
    X509_NAME* name;
    std::string* out;
    const char* failure;
  };
  const Name names[] = {
      {X509_get_issuer_name(cert), &issuer, "Failed to read issuer from client certificate"},
      {X509_get_subject_name(cert), &subject, "Failed to read subject from client certificate"}};
  for (const Name& name : names) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio) NV_RETURN_TRACED(StatusCode::OpenSslFailure);
    if (X509_NAME_print_ex(bio.get(), name.name, 0, XN_FLAG_ONELINE) < 0) {
      NV_LOG(LogDebug, "%s", name.failure);
      NV_RETURN_TRACED(StatusCode::OpenSslFailure);
    }
    char* data = nullptr;
    long length = BIO_get_mem_data(bio.get(), &data);
    if (length < 0 || (length > 0 && data == nullptr)) NV_RETURN_TRACED(StatusCode::OpenSslFailure);
    name.out->assign(data != nullptr ? data : "", static_cast<size_t>(length));
  }
  return 0;
}

int SslSocket::VerifyPeerChain(X509_STORE_CTX* ctx, TlsConfig* tls) {
  if (tls == nullptr) {
    NV_TRACE_SET(StatusCode::InvalidParameter);
    return 0;
  }
  const int result = X509_verify_cert(ctx);
  if (result > 0) return result;
  STACK_OF(X509)* chain = X509_STORE_CTX_get0_chain(ctx);
  if (chain == nullptr) {
    NV_TRACE_SET(StatusCode::ExternalFailure);
    return result;
  }
  const int failure = X509_STORE_CTX_get_error(ctx);
  for (int i = 0; i < sk_X509_num(chain); ++i) {
    X509* cert = sk_X509_value(chain, i);
    const std::string pem = CertificatePem(cert);
    const std::string fingerprint = Fingerprint(cert);
    if (pem.empty() || fingerprint.empty()) continue;
    if (!tls->AddSessionCa(pem, fingerprint)) continue;
    // A matching certificate is trusted as a CA only: the peer's chain must still lead to it.
    if (Reverify(ctx, tls->acceptedCa) > 0) return 1;
    return 0;
  }
  X509_STORE_CTX_set_error(ctx, failure);
  return result;
}

StatusCode SslSocket::Connect(int timeoutSeconds) {
  StatusCode status = TcpSocket::Connect(timeoutSeconds);
  if (status != 0) {
    NV_LOG(LogTrace, "SslSocket::Connect: %s", StatusCode::GetName(status));
    return status;
  }
  status = ConnectTls();
  if (status != 0) {
    NV_LOG(LogTrace, "SSL connection failed, invalidating BIO");
    ReleaseHandle();
  }
  NV_LOG(LogTrace, "SslSocket::Connect: %s", StatusCode::GetName(status));
  return status;
}

StatusCode SslSocket::ConnectTls() {
  const TlsConfig& tls = config.tls;
  std::unique_ptr<SSL_CTX, CtxFree> ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) {
    NV_LOG(LogError, "Failed to create TLS context: %s", CryptoLib::GetErrorText().c_str());
    NV_RETURN_TRACED(StatusCode::OpenSslFailure);
  }

  if (!tls.supportedProtocols.empty()) {
    static const uint64_t kByCode[] = {SSL_OP_NO_TLSv1, SSL_OP_NO_TLSv1_1, SSL_OP_NO_TLSv1_2,
                                       SSL_OP_NO_TLSv1_3};
    uint64_t excluded = SSL_OP_NO_SSLv3;
    for (uint64_t option : kByCode) excluded |= option;
    for (uint16_t code : tls.supportedProtocols)
      if (code < 4) excluded &= ~kByCode[code];
    SSL_CTX_clear_options(ctx.get(), SSL_OP_NO_SSL_MASK);
    SSL_CTX_set_options(ctx.get(), excluded);
  }

  if (!tls.cipherSuites.empty()) {
    std::string ciphers;
    std::string suites;
    for (uint16_t code : tls.cipherSuites) {
      std::string& list = code >= 22 && code <= 26 ? suites : ciphers;
      if (!list.empty()) list += ":";
      list += TlsCipherSuites::GetOpenSslName(code);
    }
    if (!ciphers.empty() && SSL_CTX_set_cipher_list(ctx.get(), ciphers.c_str()) != 1) {
      NV_LOG(LogError, "Failed to set ciphers: %s", CryptoLib::GetErrorText().c_str());
      NV_RETURN_TRACED(StatusCode::OpenSSLFailedToSetCiphers);
    }
    if (!suites.empty() && SSL_CTX_set_ciphersuites(ctx.get(), suites.c_str()) != 1) {
      NV_LOG(LogError, "Failed to set cipher suites: %s", CryptoLib::GetErrorText().c_str());
      NV_RETURN_TRACED(StatusCode::OpenSSLFailedToSetCiphers);
    }
  }

  if (!tls.curveTypes.empty()) {
    std::string curves;
    for (uint16_t code : tls.curveTypes) {
      if (!curves.empty()) curves += ":";
      curves += TlsConfig::CurveName(code);
    }
    if (SSL_CTX_set1_groups_list(ctx.get(), curves.c_str()) != 1) {
      NV_LOG(LogError, "Failed to set curves: %s", CryptoLib::GetErrorText().c_str());
      NV_RETURN_TRACED(StatusCode::OpenSSLFailedToSetCurves);
    }
  }

  std::vector<std::string> blocks;
  const std::string bundle = tls.FullCaBundle();
  if (CanonicalizePem::SplitBlocks(bundle, blocks) != 0 || blocks.empty())
    NV_RETURN_TRACED(StatusCode::InvalidState);
  for (const std::string& block : blocks) {
    if (block.empty()) {
      NV_TRACE_SET(StatusCode::InvalidParameter);
      continue;
    }
    X509_STORE* store = SSL_CTX_get_cert_store(ctx.get());
    BioPtr bio = MemoryBio(block);
    X509Ptr cert(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
    if (store == nullptr || !cert) {
      ERR_clear_error();
      NV_TRACE_SET(StatusCode::OpenSslFailure);
      continue;
    }
    if (X509_STORE_add_cert(store, cert.get()) != 1)
      NV_LOG(LogError, "Attempt to add x509 cert to store failed: %s",
             CryptoLib::GetErrorText().c_str());
  }

  if (!tls.certificate.empty() || !tls.key.empty()) {
    if (tls.certificate.empty() || tls.key.empty()) NV_RETURN_TRACED(StatusCode::InvalidParameter);
    BioPtr bio = MemoryBio(tls.certificate);
    if (!bio) {
      NV_LOG(LogError, "Failed to create new BIO from client cert: %s",
             CryptoLib::GetErrorText().c_str());
      NV_RETURN_TRACED(StatusCode::OpenSslFailure);
    }
    X509Ptr cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    if (!cert) {
      NV_LOG(LogError, "Failed to read PEM formatted client cert: %s ",
             CryptoLib::GetErrorText().c_str());
      NV_RETURN_TRACED(StatusCode::OpenSslFailure);
    }
    if (SSL_CTX_use_certificate(ctx.get(), cert.get()) != 1) {
      NV_LOG(LogError, "Failed to set client certificate : %s", CryptoLib::GetErrorText().c_str());
      NV_RETURN_TRACED(StatusCode::OpenSslFailure);
    }
    NV_LOG(LogDebug, "Set client certificate");
    LogNames(cert.get());

    SSL_CTX_clear_extra_chain_certs(ctx.get());
    for (int i = 0; i < kMaxChainCertificates; ++i) {
      X509* link = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
      if (link == nullptr) break;
      if (SSL_CTX_add_extra_chain_cert(ctx.get(), link) != 1) {
        X509_free(link);
        NV_LOG(LogError, "Failed to set client chain certificate : %s",
               CryptoLib::GetErrorText().c_str());
        NV_RETURN_TRACED(StatusCode::OpenSslFailure);
      }
      NV_LOG(LogDebug, "Set client chain certificate");
      LogNames(link);
    }
    // The end of the certificates read leaves a "no start line" entry behind.
    ERR_clear_error();

    BioPtr keyBio = MemoryBio(tls.key);
    EVP_PKEY* key = keyBio ? PEM_read_bio_PrivateKey(keyBio.get(), nullptr, NoPassphrase, nullptr)
                           : nullptr;
    if (key == nullptr) {
      NV_LOG(LogError, "Failed to read PEM formatted key from BIO buffer : %s",
             CryptoLib::GetErrorText().c_str());
      NV_RETURN_TRACED(StatusCode::OpenSslFailure);
    }
    const int used = SSL_CTX_use_PrivateKey(ctx.get(), key);
    EVP_PKEY_free(key);
    if (used != 1) {
      NV_LOG(LogError, "Failed to set client key : %s", CryptoLib::GetErrorText().c_str());
      NV_RETURN_TRACED(StatusCode::OpenSslFailure);
    }
    if (SSL_CTX_check_private_key(ctx.get()) != 1) {
      ERR_clear_error();
      NV_LOG(LogError, "Client private key does not match client certificate");
    } else {
      NV_LOG(LogDebug, "Set client private key for Drevlo SSL connection");
    }
  }

  if (tls.verifyPeer)
    SSL_CTX_set_cert_verify_callback(ctx.get(), VerifyCallback, &config.tls);

  BIO* sslBio = BIO_new_ssl(ctx.get(), 1);
  if (sslBio == nullptr) NV_RETURN_TRACED(StatusCode::OpenSslFailure);
  BIO* chain = BIO_push(sslBio, handle);
  SetHandle(chain);
  SSL* ssl = nullptr;
  BIO_get_ssl(handle, &ssl);
  if (ssl == nullptr) NV_RETURN_TRACED(StatusCode::OpenSslFailure);

  if (tls.verifyHostname) {
    std::string host;
    std::string port;
    if (!SplitHostPort(config.address, host, port) || host.empty())
      NV_RETURN_TRACED(StatusCode::InvalidParameter);
    // Literal addresses are never sent as a server name; they are still what the certificate
    // must name.
    const bool literal = host.find(':') != std::string::npos ||
                         host.find_first_not_of("0123456789.") == std::string::npos;
    if ((!literal && SSL_set_tlsext_host_name(ssl, host.c_str()) != 1) ||
        SSL_set1_host(ssl, host.c_str()) != 1) {
      NV_LOG(LogError, "SSL error setting hostname to %s: %s", host.c_str(),
             CryptoLib::GetErrorText().c_str());
      NV_RETURN_TRACED(StatusCode::OpenSslFailure);
    }
  }

  if (handle == nullptr) NV_RETURN_TRACED(StatusCode::InvalidState);
  StatusCode status = RetryIo(handle, TlsHandshake, [&] { return static_cast<int>(BIO_do_handshake(handle)); });
  DescribeError(status, "SSL handshake with");
  if (status != 0) return status;

  if (tls.verifyPeer) {
    const long result = SSL_get_verify_result(ssl);
    if (result != X509_V_OK) {
      NV_LOG(LogError, "Certificate verification failed, openssl error code %ld (%s)", result,
             X509_verify_cert_error_string(result));
      NV_RETURN_TRACED(StatusCode::CertificateVerificationFailed);
    }
    if (SSL_get0_peer_certificate(ssl) == nullptr)
      NV_RETURN_TRACED(StatusCode::CertificateVerificationFailed);
    NV_LOG(LogTrace, "SSL peer validation successful for host: %s, negotiated protocol %s",
           config.address.c_str(), SSL_get_version(ssl));
  }
  return 0;
}

}  // namespace Comms::Transport
