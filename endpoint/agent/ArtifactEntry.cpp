#include "ArtifactEntry.h"

#include <zlib.h>

#include <cstring>
#include <mutex>
#include <new>

#include "CompressLib.h"
#include "CryptoLib.h"
#include "Hash.h"
#include "Log.h"
#include "TraceStatus.h"
#include "Value.h"

namespace {

constexpr const char* kRc4AlgorithmName = "RC4-9b3e7d1a6f2c48e05d9a7c3b1e6f4d82";

constexpr const char* kDefaultRc4KeyHex =
    "6f83ef6abea4bec17cc52ed05c4ddb70801820d2908cfda87e7a317e7f7a6b70"
    "84e6b2a9ebaa31de1b7ea14e175f28a90041848da0b6f774548daf03fe1533f3"
    "72f16975c0e46f2af61918c438f84bf5dad16218576ce3bec2cdbbb516e18e1f"
    "be3d3d6ae2442400267b8851894d0029b8db92f4a28e6e91612668c2f5ca3a81"
    "7fc67bb221eb284e468bc42ed86a1e290ed2ae3d68c32fe85e6210dfacba9149"
    "5f998d8fd90bcfd2d33720ce7d82e1c1feaacee5d3024b76d5af348a6022c407"
    "9d4bc63138cad809d6cf3a64f0885c9651d22dba969342a659efcee8339cd9f4"
    "91832812dc8e8fbf41b711e31573a75ef3f2b88ccf7b29510d2c604978f9d5b2";

std::mutex gRc4KeyMutex;
std::string gRc4KeyOverride;

std::string DefaultRc4Key() {
  std::string key;
  for (size_t i = 0; kDefaultRc4KeyHex[i] != '\0' && kDefaultRc4KeyHex[i + 1] != '\0'; i += 2) {
    const char pair[3] = {kDefaultRc4KeyHex[i], kDefaultRc4KeyHex[i + 1], '\0'};
    key.push_back(static_cast<char>(std::strtoul(pair, nullptr, 16)));
  }
  return key;
}

std::string Sha256Hex(const uint8_t* data, size_t size) {
  DigestSet digests;
  if (Hash::ComputeDigests(data, size, digests, false, false, true) != StatusCode::Success) {
    return std::string();
  }
  return digests.sha256;
}

StatusCode InflateExactly(const Buffer& input, uint64_t decodedSize, Buffer& output) {
  if (decodedSize > CompressLib::kMaxDecompressedSize) {
    NV_LOG(LogError, "Refusing to decompress to %zu bytes", static_cast<size_t>(decodedSize));
    return StatusCode::DecompressFailed;
  }
  try {
    output.Resize(static_cast<size_t>(decodedSize));
  } catch (const std::bad_alloc&) {
    return StatusCode::OutOfMemory;
  }
  z_stream stream{};
  if (inflateInit2(&stream, 15) != Z_OK) return StatusCode::DecompressFailed;
  stream.next_in = const_cast<Bytef*>(input.GetData());
  uint8_t spare = 0;
  size_t inLeft = input.GetSize();
  size_t produced = 0;
  int result = Z_OK;
  while (result == Z_OK) {
    const uInt chunkIn = static_cast<uInt>(std::min<size_t>(inLeft, 1u << 30));
    stream.avail_in = chunkIn;
    // One spare byte past the end shows a stream longer than the entry claims.
    const size_t room = static_cast<size_t>(decodedSize) - produced;
    stream.next_out = room > 0 ? output.GetData() + produced : &spare;
    stream.avail_out = static_cast<uInt>(room > 0 ? std::min<size_t>(room, 1u << 30) : 1);
    const uInt outBefore = stream.avail_out;
    result = inflate(&stream, Z_NO_FLUSH);
    inLeft -= chunkIn - stream.avail_in;
    const size_t made = outBefore - stream.avail_out;
    if (room == 0 && made > 0) {
      inflateEnd(&stream);
      return StatusCode::DecompressFailed;
    }
    produced += room > 0 ? made : 0;
    if (result == Z_BUF_ERROR && inLeft == 0) break;
    if (result == Z_BUF_ERROR) result = Z_OK;
  }
  inflateEnd(&stream);
  if (result != Z_STREAM_END || inLeft != 0 || produced != decodedSize) {
    return StatusCode::DecompressFailed;
  }
  return StatusCode::Success;
}

}  // namespace

namespace Artifacts {

std::shared_ptr<const ArtifactManifestEntry> ParseManifestEntry(const std::string& identifier,
                                                                const Value::Map& artifacts) {
  Value::Map member;
  auto entry = std::make_shared<ArtifactManifestEntry>();
  entry->identifier = identifier;
  std::string compression, encryption;
  StatusCode status = artifacts.GetMap(identifier, member);
  if (status == StatusCode::Success) status = member.GetString("relative_url", entry->relativeUrl);
  if (status == StatusCode::Success) {
    status = member.GetString("decoded_sha256", entry->decodedSha256);
  }
  if (status == StatusCode::Success) status = member.GetU64("decoded_size", entry->decodedSize);
  if (status == StatusCode::Success) {
    status = member.GetString("encoded_sha256", entry->encodedSha256);
  }
  if (status == StatusCode::Success) status = member.GetU64("encoded_size", entry->encodedSize);
  if (status == StatusCode::Success) status = member.GetString("compression_algorithm", compression);
  if (status == StatusCode::Success) status = member.GetString("encryption_algorithm", encryption);
  if (status != StatusCode::Success) {
    NV_TRACE_SET(status);
    return nullptr;
  }
  entry->encryption = encryption == "none"              ? kEncryptionNone
                      : encryption == kRc4AlgorithmName ? kEncryptionRc4
                                                        : kEncryptionUnknown;
  entry->compression = compression == "zlib"   ? kCompressionZlib
                       : compression == "none" ? kCompressionNone
                                               : kCompressionUnknown;
  return entry;
}

std::string Rc4Key() {
  std::lock_guard<std::mutex> hold(gRc4KeyMutex);
  return gRc4KeyOverride.empty() ? DefaultRc4Key() : gRc4KeyOverride;
}

void SetRc4Key(const std::string& key) {
  std::lock_guard<std::mutex> hold(gRc4KeyMutex);
  gRc4KeyOverride = key;
}

bool SameDigest(const std::string& a, const std::string& b) {
  if (a.size() != b.size() || a.empty()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (tolower(static_cast<unsigned char>(a[i])) != tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

StatusCode CheckEncoded(const ArtifactManifestEntry& entry, const Buffer& encoded) {
  if (encoded.GetSize() != entry.encodedSize) NV_RETURN_TRACED(StatusCode::DataSizeIncorrect);
  if (!SameDigest(Sha256Hex(encoded.GetData(), encoded.GetSize()), entry.encodedSha256)) {
    NV_RETURN_TRACED(StatusCode::HashMismatch);
  }
  return StatusCode::Success;
}

StatusCode DecodeInPlace(const ArtifactManifestEntry& entry, Buffer& encoded, Buffer& decoded) {
  if (entry.encryption == kEncryptionRc4) {
    const std::string key = Rc4Key();
    const StatusCode status = CryptoLib::Instance().Rc4TransformTraced(
        reinterpret_cast<const uint8_t*>(key.data()), key.size(), encoded.GetData(),
        encoded.GetData(), encoded.GetSize());
    if (status != StatusCode::Success) return status;
  } else if (entry.encryption != kEncryptionNone) {
    NV_RETURN_TRACED(StatusCode::UnexpectedFailure);
  }
  if (entry.compression == kCompressionZlib) {
    const StatusCode status = InflateExactly(encoded, entry.decodedSize, decoded);
    encoded = Buffer();
    if (status != StatusCode::Success) NV_RETURN_TRACED(status);
  } else if (entry.compression == kCompressionNone) {
    if (encoded.GetSize() != entry.decodedSize) NV_RETURN_TRACED(StatusCode::DecompressFailed);
    decoded = std::move(encoded);
    encoded = Buffer();
  } else {
    NV_RETURN_TRACED(StatusCode::InvalidType);
  }
  if (!SameDigest(Sha256Hex(decoded.GetData(), decoded.GetSize()), entry.decodedSha256)) {
    NV_RETURN_TRACED(StatusCode::HashMismatch);
  }
  return StatusCode::Success;
}

}  // namespace Artifacts
