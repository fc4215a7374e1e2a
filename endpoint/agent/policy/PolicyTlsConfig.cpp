#include "PolicyTlsConfig.h"

#include <functional>

#include "Certificates.h"
#include "Log.h"
#include "PolicyLogging.h"
#include "StringLib.h"
#include "TlsCipherSuites.h"
#include "Value.h"

namespace PolicyTlsConfig {

namespace {

// A single key, reported when missing; the out text is kept then.
bool ReadKey(const Value::Map& policy, Value::Map& response, const std::string& key,
             std::string& out) {
  return PolicyLogging::ReadString(policy, response, key, out, true) == StatusCode::Success;
}

// The elements of a list key, up to the first missing or non-scalar one; empty texts skipped.
void ReadList(const Value::Map& policy, Value::Map& response, const std::string& key,
              const std::function<void(const std::string&)>& take) {
  for (size_t index = 0;; ++index) {
    std::string text;
    const std::string element = key + "[" + std::to_string(index) + "]";
    if (PolicyLogging::ReadString(policy, response, element, text, false) != 0) return;
    if (!text.empty()) take(text);
  }
}

int FindName(const char* const* names, size_t count, const std::string& text) {
  for (size_t i = 0; i < count; ++i)
    if (text == names[i]) return static_cast<int>(i);
  return -1;
}

void Fail(StatusCode& result, StatusCode status) {
  NV_TRACE_SET(status);
  result = status;
}

}  // namespace

StatusCode Read(TlsConfig& tls, const Value::Map& policy, const std::string& prefix,
                Value::Map& response) {
  Certificates::AppendSystemRoots();
  tls.verifyPeer = true;
  tls.verifyHostname = true;
  Value::Map object;
  if (policy.GetAtPath(prefix, object) != 0) return 0;
  tls.enabled = true;
  StatusCode result = 0;

  std::string mode = "full";
  ReadKey(policy, response, prefix + ".verification_mode", mode);
  if (mode == "none") {
    tls.verifyPeer = false;
    tls.verifyHostname = false;
    NV_LOG(LogWarning, "TLS peer and hostname verification disabled");
  } else if (mode == "certificate") {
    tls.verifyHostname = false;
    NV_LOG(LogWarning, "TLS hostname verification disabled");
  } else if (mode != "full") {
    NV_LOG(LogInfo, "Unrecognized %s.verification_mode: %s", prefix.c_str(), mode.c_str());
    Fail(result, StatusCode::InvalidTLSValidationMode);
  }

  std::string fingerprint;
  ReadKey(policy, response, prefix + ".ca_trusted_fingerprint", fingerprint);
  StringLib::ToLowerInPlace(fingerprint);
  tls.caTrustedFingerprint = fingerprint;

  ReadList(policy, response, prefix + ".certificate_authorities", [&](const std::string& entry) {
    StatusCode status = tls.LoadCaBundle(entry);
    if (status == 0) return;
    NV_LOG(LogError, "Failed to append CA: %s", StatusCode::GetName(status));
    Fail(result, StatusCode::InvalidOrMalformedCACertificate);
  });

  std::string key;
  ReadKey(policy, response, prefix + ".key", key);
  if (!key.empty()) {
    StatusCode status = TlsConfig::LoadPem(tls.key, key);
    if (status != 0) {
      NV_LOG(LogError, "Failed to append key: %s", StatusCode::GetName(status));
      Fail(result, StatusCode::InvalidOrMalformedClientKey);
    }
    std::fill(key.begin(), key.end(), '\0');
  }
  ReadKey(policy, response, prefix + ".key_passphrase", tls.keyPassphrase);

  std::string certificate;
  ReadKey(policy, response, prefix + ".certificate", certificate);
  if (!certificate.empty()) {
    StatusCode status = TlsConfig::LoadPem(tls.certificate, certificate);
    if (status != 0) {
      NV_LOG(LogError, "Failed to append certificate: %s", StatusCode::GetName(status));
      Fail(result, StatusCode::InvalidOrMalformedClientCertificate);
    }
  }

  tls.caSha256.clear();
  ReadKey(policy, response, prefix + ".ca_sha256", tls.caSha256);

  // Each list element one of the names, its position the code stored.
  auto readCodes = [&](const char* suffix, const char* const* names, size_t count,
                       std::vector<uint16_t>& codes, const char* failure, StatusCode status) {
    codes.clear();
    ReadList(policy, response, prefix + suffix, [&](const std::string& name) {
      int code = FindName(names, count, name);
      if (code >= 0) {
        codes.push_back(static_cast<uint16_t>(code));
        return;
      }
      NV_LOG(LogError, "%s %s", failure, name.c_str());
      Fail(result, status);
    });
  };
  static const char* const kProtocols[] = {"TLSv1.0", "TLSv1.1", "TLSv1.2", "TLSv1.3"};
  readCodes(".supported_protocols", kProtocols, 4, tls.supportedProtocols,
            "Failed to parse TLS protocol", StatusCode::InvalidTLSProtocolVersion);

  tls.cipherSuites.clear();
  ReadList(policy, response, prefix + ".cipher_suites", [&](const std::string& name) {
    const TlsCipherSuite* suite = TlsCipherSuites::FindByName(name);
    if (suite != nullptr) {
      tls.cipherSuites.push_back(suite->id);
      return;
    }
    NV_LOG(LogError, "Failed to parse TLS cipher %s", name.c_str());
    Fail(result, StatusCode::InvalidTLSCipher);
  });

  static const char* const kCurves[] = {"P-256", "P-384", "P-521", "X25519"};
  readCodes(".curve_types", kCurves, 4, tls.curveTypes, "Failed to parse TLS curve type",
            StatusCode::InvalidTLSCurve);
  return result;
}

StatusCode Read(const Value::Map& policy, const std::string& prefix, TlsConfig& tls) {
  Value::Map unused;
  return Read(tls, policy, prefix, unused);
}

}  // namespace PolicyTlsConfig
