#include "ManifestSignature.h"

#include <mutex>

#include "CryptoLib.h"
#include "Log.h"

namespace {

constexpr const char* kDefaultManifestKey =
    "-----BEGIN PUBLIC KEY-----MIICIjANBgkqhkiG9w0BAQEFAAOCAg8AMIICCgKCAgEAqX/ofgiD2kFvsV2wc2KF"
    "5YpwadmJlVLGGGrMY4v3wKZ5apZrE3XKgEOmj4pVDAAFklm08KtAVIKBpO+DptoF8iHx/RXbon/wxMiHKQal4eI/jK"
    "5GbB/Its+ERPIeRHvY2KMFatMpsN076AHn/Z4PDc3n3k3y19dyfuTOy6O8qmQWeOdbizg20MlVELPpKRf6+k7mMJkn"
    "ErI2nSjbGnecVmjtk4fnQl1gJHSK9zUInn5+0axcolPBUjVwTAx6wxouSABmYi79d19WeCDK0J/xbWGLcbUs1tcQLM"
    "1qPt4ZTP5DtWn9eQ1GXcQkqF52DqxSrwb6QbswYlRPcdwx28MA3Ynqa/nQpJtCkOq27ZlVlKZnlkHHWkNMJvLkZRVb"
    "+wcCEAmk9cUzJLuoC6eZKz+0e8O/w2kBOiv41izuPyQUpAU5A0mkwwXbJBqRrQiP88ANa/ZHSyMc4HGRNanBeHwJ1s"
    "A/eQVYCtUiBJwqJL5kNI0z8sq40WpIxSZXT31MZiIQm3WTJj5h5S5Hj0i2PwpjMl/JeLHuupThZYHVJjTE8bdRdBfi"
    "IJ3oxtD3SR56EVc/LMB326/aiDL8U/E0qPbi9PBrObVpOQUZPVClT3ZapeM/VX7AEYbYjzdqrBODglfhtbyBhiLBPE"
    "bbFPDpPtoI32U3dk/IhG+nApQNeyzwa1kCAwEAAQ==-----END PUBLIC KEY-----";

std::mutex gManifestKeyMutex;
std::string gManifestKeyOverride;

}  // namespace

namespace Artifacts {

std::string BuiltInManifestKey() {
  std::lock_guard<std::mutex> hold(gManifestKeyMutex);
  return gManifestKeyOverride.empty() ? std::string(kDefaultManifestKey) : gManifestKeyOverride;
}

void SetBuiltInManifestKey(const std::string& pem) {
  std::lock_guard<std::mutex> hold(gManifestKeyMutex);
  gManifestKeyOverride = pem;
}

StatusCode VerifyManifestSignature(const Buffer& manifest, const Buffer& signature,
                                   const std::string& configuredKey, std::string& keyUsed) {
  const CryptoLib::Bytes data(manifest.GetData(), manifest.GetData() + manifest.GetSize());
  const CryptoLib::Bytes sig(signature.GetData(), signature.GetData() + signature.GetSize());
  CryptoLib& crypto = CryptoLib::Instance();
  if (!configuredKey.empty()) {
    NV_LOG(LogDebug, "Attempting to verify signature with configured public key");
    const StatusCode status = crypto.VerifySignature(configuredKey, data, sig);
    if (status == StatusCode::Success) {
      NV_LOG(LogDebug, "Successfully verified manifest signature");
      keyUsed = configuredKey;
      return status;
    }
    NV_TRACE_SET(status);
  }
  NV_LOG(LogDebug, "Attempting to verify signature with global public key");
  const std::string builtIn = BuiltInManifestKey();
  const StatusCode status = crypto.VerifySignature(builtIn, data, sig);
  if (status != StatusCode::Success) {
    NV_TRACE_SET(status);
    return status;
  }
  NV_LOG(LogDebug, "Successfully verified manifest signature");
  keyUsed = builtIn;
  return StatusCode::Success;
}

}  // namespace Artifacts
