#pragma once

#include <string>

#include "Buffer.h"
#include "StatusCode.h"

namespace Artifacts {

// The maker's manifest key (PEM, 4096-bit RSA) that decides when the policy's key does not.
std::string BuiltInManifestKey();
// Replaces the built-in key for the process; the empty text restores the default.
void SetBuiltInManifestKey(const std::string& pem);

// RSA PKCS #1 v1.5 over SHA-256: the configured key first, then the built-in one. keyUsed gets
// the key that verified; the result is the built-in attempt's status when both fail.
StatusCode VerifyManifestSignature(const Buffer& manifest, const Buffer& signature,
                                   const std::string& configuredKey, std::string& keyUsed);

}  // namespace Artifacts
