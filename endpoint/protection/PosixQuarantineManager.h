#pragma once

#include <memory>
#include <string>
#include <vector>

#include "ExclusiveFile.h"
#include "Hash.h"
#include "QuarantineRecord.h"
#include "StatusCode.h"

class File;
class QuarantineManager;
class VolumeFinder;
struct stat;

// The quarantine steps that touch the file system.
namespace PosixQuarantineManager {

inline constexpr const char* kDirectoryName = ".nquarantine";

// Repeating-key XOR of the whole file with the quarantine content key, in place, in slices of
// whole keys; its own inverse.
StatusCode TransformContent(File& file);
// The transform for a quarantine: -187 on any failure, obfuscation version 2 on success.
StatusCode ObfuscateFile(QuarantineRecord& record, File& file);
// The same transform of the bytes found at `offset` of a file, so that a copy can write the
// stored form as it goes: -187 on failure.
StatusCode TransformAt(const std::string& key, uint8_t* data, size_t length, uint64_t offset);
// TransformAt with the current content key, for ExclusiveFile::Copy.
ExclusiveFile::BlockTransform ContentTransform();
// Undoes the record's transform on an open copy and checks the result against the SHA-256 of
// the record's alert: -33 when the transform fails, -37 for an unknown version, -24 for another
// content. The caller logs which.
StatusCode RecoverContent(const QuarantineRecord& record, File& copy);

// Opens (creating when missing) the quarantine directory of a volume and makes it root 0700.
// One owned by anybody but root is refused, not adopted.
StatusCode OpenQuarantineDirectory(const std::string& path, File& directory, struct stat& info);

// Every quarantined file of every mounted volume whose folder, file and sidecar only root could
// have written. The caller holds the manager lock for the call and its use of the records.
StatusCode LoadVolumeQuarantine(VolumeFinder& finder,
                                std::vector<std::shared_ptr<QuarantineRecord>>& records);

// Puts the file back into the very directory it came from, with owner, mode and attributes.
StatusCode Restore(QuarantineManager& manager, const std::shared_ptr<QuarantineRecord>& record);

// The get-file sample of a quarantined file: its content as before quarantine, copied to a new
// sample path, checked against the SHA-256 the stored alert recorded; hashes and originalPath
// come from that alert. -230 without a published manager, -51 when requestedPath is no entry
// of a quarantine folder. Takes FileScore::ManagerLock (read) and the manager lock itself.
StatusCode ExtractSample(const std::string& requestedPath, const std::string& samplePath,
                         DigestSet& hashes, std::string& originalPath);

}  // namespace PosixQuarantineManager
