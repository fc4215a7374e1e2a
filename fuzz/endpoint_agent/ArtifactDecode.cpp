// A manifest entry (the first line, JSON) and the artifact bytes after it: the entry parses or
// not, and a decode that succeeds yields exactly the entry's decoded size and digest.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "ArtifactEntry.h"
#include "Hash.h"
#include "Value.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const size_t newline = input.find('\n');
  if (newline == std::string::npos || newline > 4096) return 0;
  Value::Map artifacts;
  if (artifacts.ParseJson(input.substr(0, newline), false) != StatusCode::Success) return 0;
  const auto entry = Artifacts::ParseManifestEntry("e", artifacts);
  if (!entry || entry->decodedSize > (1u << 20)) return 0;
  Buffer encoded(std::string_view(input).substr(newline + 1));
  Artifacts::CheckEncoded(*entry, encoded);
  Buffer decoded;
  if (Artifacts::DecodeInPlace(*entry, encoded, decoded) != StatusCode::Success) return 0;
  if (decoded.GetSize() != entry->decodedSize) abort();
  DigestSet digests;
  Hash::ComputeDigests(decoded.GetData(), decoded.GetSize(), digests, false, false, true);
  if (!Artifacts::SameDigest(digests.sha256, entry->decodedSha256)) abort();
  return 0;
}
