#pragma once

#include <openssl/types.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Logp.h"
#include "TlsTypes.h"

namespace agent::tlscommon {

struct CertificateConfig {
  std::string certificate;  // path or inline PEM text
  std::string key;          // path or inline PEM text
  std::string passphrase;
  std::string passphrasePath;
  Error Validate() const;
};

struct Config {
  std::optional<bool> enabled;
  TLSVerificationMode verificationMode = TLSVerificationMode::Full;
  std::vector<TLSVersion> versions;
  std::vector<CipherSuite> cipherSuites;
  std::vector<std::string> certificateAuthorities;
  CertificateConfig certificate;
  std::vector<CurveType> curves;
  TLSRenegotiationSupport renegotiation = TLSRenegotiationSupport::Never;
  std::vector<std::string> caSha256;
  std::string caTrustedFingerprint;
  Error Validate() const { return certificate.Validate(); }
};

struct ServerConfig {
  std::optional<bool> enabled;
  TLSVerificationMode verificationMode = TLSVerificationMode::Full;
  std::vector<TLSVersion> versions;
  std::vector<CipherSuite> cipherSuites;
  std::vector<std::string> certificateAuthorities;
  CertificateConfig certificate;
  std::vector<CurveType> curves;
  std::optional<TLSClientAuth> clientAuth;
  std::vector<std::string> caSha256;
  Error Validate() const;
};

// Settings as the configuration holds them (keys as in the configuration files).
Result<Config> UnpackConfig(const nlohmann::json& settings);
// Authorities without a client_authentication key require client certificates.
Result<ServerConfig> UnpackServerConfig(nlohmann::json settings);

struct X509Free {
  void operator()(X509* x) const;
};
struct KeyFree {
  void operator()(EVP_PKEY* k) const;
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;

// Trusted certificates; the fingerprint trust may add to a pool while handshakes use it.
class CertPool {
 public:
  // False when the pool held the certificate already.
  bool Add(X509* cert);
  size_t Size() const;
  // A store holding the pool's certificates, for one verification.
  X509_STORE* NewStore() const;

 private:
  mutable std::mutex mutex_;
  std::vector<X509Ptr> certs_;
};

struct Certificate {
  X509Ptr leaf;
  std::vector<X509Ptr> chain;
  KeyPtr key;
};

struct TLSConfig {
  std::vector<TLSVersion> versions;  // empty: TLS 1.1 to 1.3
  TLSVerificationMode verification = TLSVerificationMode::Full;
  std::shared_ptr<const Certificate> certificate;
  std::shared_ptr<CertPool> rootCAs;    // none: the system's roots
  std::shared_ptr<CertPool> clientCAs;
  std::vector<CipherSuite> cipherSuites;
  std::vector<CurveType> curves;
  TLSRenegotiationSupport renegotiation = TLSRenegotiationSupport::Never;
  TLSClientAuth clientAuth = TLSClientAuth::None;
  std::vector<std::string> caSha256;
  std::string caTrustedFingerprint;
  std::string serverName;
};

using SslCtxPtr = std::shared_ptr<SSL_CTX>;

// None when the settings are none or disabled.
Result<std::shared_ptr<TLSConfig>> LoadTLSConfig(const Config* settings);
Result<std::shared_ptr<TLSConfig>> LoadTLSServerConfig(const ServerConfig* settings);
// The TLS layer's key-pair loader: the first certificate is the leaf, later ones its chain;
// the key is the first block whose type ends in "PRIVATE KEY".
Result<std::shared_ptr<const Certificate>> LoadKeyPair(const std::string& certPem, const std::string& keyPem);
// None when no certificate is configured.
Result<std::shared_ptr<const Certificate>> LoadCertificate(const CertificateConfig& settings);
struct Authorities {
  std::shared_ptr<CertPool> pool;  // none for an empty list
  std::vector<Error> errors;
};
Authorities LoadCertificateAuthorities(const std::vector<std::string>& entries);

bool IsPEMString(const std::string& text);
struct PEMSource {
  std::string text;
  std::string name;  // the path, or "inline"
};
Result<PEMSource> NewPEMReader(const std::string& source);
Result<std::string> ReadPEMFile(const logp::Logger& log, const std::string& source,
                                const std::string& passphrase);

// base64 of the SHA-256 of the certificate's SubjectPublicKeyInfo: the form of a pin.
std::string Fingerprint(X509* cert);

// The TLS layer's configuration; every mode but strict skips the layer's own verification and
// runs the mode's check in its place.
Result<SslCtxPtr> ToConfig(const TLSConfig* config);
Result<SslCtxPtr> BuildModuleClientConfig(const TLSConfig* config, const std::string& host);
// BuildModuleClientConfig's settings laid on a context made elsewhere (the HTTP transport's);
// the negotiated version is then checked in the verify path.
Error ApplyModuleClientConfig(SSL_CTX* ctx, const TLSConfig* config, const std::string& host);
Result<SslCtxPtr> BuildServerConfig(const TLSConfig* config, const std::string& host);
// "tls version %v not configured" unless the settings (or the default TLS 1.1 to 1.3) list it.
Error CheckVersion(const TLSConfig& config, TLSVersion version);
// The error by which a check failed the handshake on this connection, if one did.
std::string CheckError(SSL* ssl);

Error VerifyHostname(X509* cert, const std::string& host);
// True when the host is a name (not an address literal), as server name indication wants.
bool IsHostName(const std::string& host);
bool MatchHostnames(std::string pattern, std::string host);
bool ValidHostname(std::string name, bool patternAllowed);

}  // namespace agent::tlscommon
