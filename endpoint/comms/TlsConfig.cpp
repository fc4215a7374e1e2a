#include "TlsConfig.h"

#include <sys/stat.h>

#include "Buffer.h"
#include "CanonicalizePem.h"
#include "Certificates.h"
#include "File.h"
#include "Log.h"
#include "TlsCipherSuites.h"
#include "TraceStatus.h"

namespace {

constexpr uint64_t kMaxPemFileSize = 1073741824;

std::string JoinNames(const std::vector<uint16_t>& codes, const char* (*name)(uint16_t)) {
  std::string out;
  for (uint16_t code : codes) {
    if (!out.empty()) out += ",";
    out += name(code);
  }
  return out;
}

const char* CipherStandardName(uint16_t code) {
  if (code >= TlsCipherSuites::kCount) return "Unknown";
  const TlsCipherSuite* suite = TlsCipherSuites::FindByName(TlsCipherSuites::GetOpenSslName(code));
  return suite != nullptr ? suite->iana_name.data() : "Unknown";
}

}  // namespace

StatusCode TlsConfig::AppendPem(std::string& dst, const std::string& pem) {
  std::string canonical;
  StatusCode status = CanonicalizePem::Canonicalize(pem, canonical);
  if (status != 0) NV_RETURN_TRACED(status);
  dst += canonical;
  if (!dst.empty() && dst.back() != '\n') dst += '\n';
  return 0;
}

StatusCode TlsConfig::LoadPem(std::string& dst, const std::string& pemOrPath) {
  if (pemOrPath.empty()) NV_RETURN_TRACED(StatusCode::InvalidPem);
  struct stat info {};
  if (stat(pemOrPath.c_str(), &info) == 0) {
    Buffer contents;
    contents.sensitive = true;
    if (File::ReadFileRaw(pemOrPath, contents, kMaxPemFileSize) != 0) {
      NV_LOG(LogInfo, "Failed to read PEM from file: %s", pemOrPath.c_str());
      return StatusCode::InvalidPem;
    }
    std::string text(reinterpret_cast<const char*>(contents.GetData()), contents.GetSize());
    StatusCode status = AppendPem(dst, text);
    std::fill(text.begin(), text.end(), '\0');
    if (status != 0) NV_LOG(LogInfo, "Invalid PEM from file: %s", pemOrPath.c_str());
    return status;
  }
  StatusCode status = AppendPem(dst, pemOrPath);
  if (status != 0) {
    // The text may be a private key: only its size reaches the log.
    char mask[48];
    snprintf(mask, sizeof mask, "<%zu characters withheld>", pemOrPath.size());
    NV_LOG(LogInfo, "Invalid PEM or path: %s", mask);
  }
  return status;
}

void TlsConfig::RebuildCaBundle() {
  std::string bundle;
  (void)LoadPem(bundle, certificateAuthorities);
  (void)LoadPem(bundle, acceptedCa);
  caBundle = std::move(bundle);
}

StatusCode TlsConfig::LoadCaBundle(const std::string& pemOrPath) {
  std::string authorities = certificateAuthorities;
  StatusCode status = LoadPem(authorities, pemOrPath);
  if (status != 0) NV_RETURN_TRACED(status);
  certificateAuthorities = std::move(authorities);
  RebuildCaBundle();
  return 0;
}

bool TlsConfig::AddSessionCa(const std::string& pem, const std::string& fingerprint) {
  if (acceptedCaAdded) return true;
  if (caTrustedFingerprint.empty() || caTrustedFingerprint != fingerprint) return false;
  acceptedCa = pem;
  RebuildCaBundle();
  NV_LOG(LogInfo, "Added session CA cert, fingerprint: %s", fingerprint.c_str());
  acceptedCaAdded = true;
  return true;
}

std::string TlsConfig::FullCaBundle() const {
  std::string out;
  (void)AppendPem(out, Certificates::CachedSystemRoots());
  (void)AppendPem(out, caBundle);
  return out;
}

std::vector<std::string> TlsConfig::Describe() const {
  std::vector<std::string> lines;
  lines.push_back(std::string("Verify TLS Peer          : ") + (verifyPeer ? "yes" : "no"));
  lines.push_back(std::string("Verify TLS Peer Hostname : ") + (verifyHostname ? "yes" : "no"));
  lines.push_back("CA SHA256                : " + caSha256);
  if (!supportedProtocols.empty())
    lines.push_back("Supported protocols      : " + JoinNames(supportedProtocols, ProtocolName));
  if (!cipherSuites.empty())
    lines.push_back("Supported ciphers        : " + JoinNames(cipherSuites, CipherStandardName));
  if (!curveTypes.empty())
    lines.push_back("Supported curves         : " + JoinNames(curveTypes, CurveName));
  return lines;
}

const char* TlsConfig::CurveName(uint16_t code) {
  static const char* const kNames[] = {"P-256", "P-384", "P-521", "X25519"};
  return code < 4 ? kNames[code] : "Unknown";
}

const char* TlsConfig::ProtocolName(uint16_t code) {
  static const char* const kNames[] = {"TLSv1.0", "TLSv1.1", "TLSv1.2", "TLSv1.3"};
  return code < 4 ? kNames[code] : "Unknown";
}
