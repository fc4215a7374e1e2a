#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "StatusCode.h"

// One connection's TLS settings as policy gives them; each client holds its own copy.
class TlsConfig {
 public:
  TlsConfig() = default;

  // Canonical PEM of pem appended to dst, which then ends in a line feed; dst is unchanged on
  // failure.
  static StatusCode AppendPem(std::string& dst, const std::string& pem);
  // pemOrPath is the path of a PEM file when such an entry exists, else PEM text.
  static StatusCode LoadPem(std::string& dst, const std::string& pemOrPath);

  StatusCode LoadCaBundle(const std::string& pemOrPath);
  // Trust on fingerprint: true once a certificate whose lower-case hex SHA-256 equals
  // caTrustedFingerprint was offered. The certificate then only joins the trusted CAs; callers
  // still verify the chain against them.
  bool AddSessionCa(const std::string& pem, const std::string& fingerprint);
  // The system roots followed by caBundle.
  std::string FullCaBundle() const;
  std::vector<std::string> Describe() const;

  static const char* CurveName(uint16_t code);
  static const char* ProtocolName(uint16_t code);

  enum Protocol : uint16_t { Tls10 = 0, Tls11 = 1, Tls12 = 2, Tls13 = 3 };
  enum Curve : uint16_t { P256 = 0, P384 = 1, P521 = 2, X25519 = 3 };

  bool acceptedCaAdded = false;
  std::string caTrustedFingerprint;
  std::string acceptedCa;
  std::string certificateAuthorities;
  std::string caBundle;
  bool enabled = false;
  bool verifyPeer = true;
  bool verifyHostname = true;
  std::string caSha256;
  std::string key;
  std::string certificate;
  std::string keyPassphrase;
  std::vector<uint16_t> supportedProtocols;
  std::vector<uint16_t> cipherSuites;
  std::vector<uint16_t> curveTypes;

 private:
  void RebuildCaBundle();
};
