#pragma once

#include <string>

#include "Hash.h"
#include "QuarantineRecord.h"
#include "StatusCode.h"

class Buffer;

// The facts quarantine takes out of a file-score alert, and the encrypted sidecar beside each
// quarantined file: AES-256-ECB of the record's JSON under the host-bound key, nothing else.
namespace QuarantineMetadata {

inline constexpr const char* kSuffix = ".mdata";
inline constexpr uint64_t kMaxSidecarSize = 1073741824;

// file.path, or the bytes of file.path_raw_value in their encoding as UTF-8; empty on failure.
std::string GetAlertFilePath(const QuarantineRecord& record);
DigestSet GetAlertFileHashes(const QuarantineRecord& record);
// SHA-256 always; MD5 and SHA-1 as the file-scoring hash settings say.
StatusCode SetAlertFileHashes(QuarantineRecord& record, const DigestSet& hashes);
// The quarantined name is SHA-256 over the alert's SHA-256 text and the file's path.
StatusCode ExtractMetadata(QuarantineRecord& record, const std::string& quarantineDirectory);
std::string MetadataPath(const std::string& quarantinePath);

StatusCode BuildDocument(const QuarantineRecord& record, std::string& json);
// The decrypted sidecar text into the record.
StatusCode ParseDocument(const Buffer& json, QuarantineRecord& record);
StatusCode Write(QuarantineRecord& record);
StatusCode Write(QuarantineRecord& record, const Buffer& key);
StatusCode Read(const std::string& metadataPath, QuarantineRecord& record);
// The host-bound sidecar key, derived once for many reads.
StatusCode SidecarKey(Buffer& key);
StatusCode Read(const std::string& metadataPath, const Buffer& key, QuarantineRecord& record);

}  // namespace QuarantineMetadata
