#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "Buffer.h"
#include "StatusCode.h"

namespace Value {
class Map;
}

enum ArtifactCompression : int32_t { kCompressionUnknown = 0, kCompressionNone = 1, kCompressionZlib = 2 };
enum ArtifactEncryption : int32_t { kEncryptionUnknown = 0, kEncryptionNone = 1, kEncryptionRc4 = 2 };

// One artifact as the manifest describes it; never changed once parsed.
struct ArtifactManifestEntry {
  std::string identifier;
  int32_t compression = kCompressionUnknown;
  int32_t encryption = kEncryptionUnknown;
  std::string decodedSha256;
  uint64_t decodedSize = 0;
  std::string encodedSha256;
  uint64_t encodedSize = 0;
  std::string relativeUrl;

  bool operator==(const ArtifactManifestEntry& other) const = default;
};

namespace Artifacts {

// Null when the member is missing or a field is absent or of the wrong type; unknown algorithm
// names parse and fail when decoded.
std::shared_ptr<const ArtifactManifestEntry> ParseManifestEntry(const std::string& identifier,
                                                                const Value::Map& artifacts);

// The 256-byte key of RC4-enciphered artifacts; the empty text restores the default.
std::string Rc4Key();
void SetRc4Key(const std::string& key);

// The encoded form against the entry: DataSizeIncorrect for another size, HashMismatch.
StatusCode CheckEncoded(const ArtifactManifestEntry& entry, const Buffer& encoded);
// Deciphers encoded in place and inflates into one buffer of decodedSize; checks the decoded
// size (DecompressFailed) and digest (HashMismatch). encoded is consumed.
StatusCode DecodeInPlace(const ArtifactManifestEntry& entry, Buffer& encoded, Buffer& decoded);

// Case-insensitive comparison of hex digests.
bool SameDigest(const std::string& a, const std::string& b);

}  // namespace Artifacts
