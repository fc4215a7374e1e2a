#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "File.h"
#include "StatusCode.h"

struct DigestSet;
class Hash;

// Moves one file between two directories without acting on a path that changed meanwhile: the
// source is opened by name inside an open directory and checked against the identity expected,
// copied into a randomly named file of the destination directory, the final file is created
// exclusively, and the source is unlinked only while its name still refers to the copied file.
// Used by one thread at a time; destroying it closes descriptors but keeps a temporary copy,
// so callers run Close first.
class ExclusiveFile {
 public:
  // An expected identity with every bit set is not compared.
  static constexpr uint64_t kAnyIdentity = ~uint64_t{0};
  static constexpr uint64_t kMaxCopySize = 1073741824;

  // A smaller limit only keeps tests of the boundary off the disk.
  // Rewrites each block between its read (and hashing) and its write; offset is the block's
  // position in the file. A failure ends the copy with its status.
  using BlockTransform = std::function<StatusCode(uint8_t* data, size_t length, uint64_t offset)>;

  static std::shared_ptr<ExclusiveFile> Create(uint64_t maxCopySize = kMaxCopySize);
  explicit ExclusiveFile(uint64_t maxCopySize = kMaxCopySize) : maxCopySize_(maxCopySize) {}

  StatusCode SetDestinationDirectory(const std::string& path, int descriptor);
  StatusCode SetFinalDirectory(int descriptor);
  // Move then creates the final file in the parent of its target only when that directory has
  // this identity (both 0: no check); onQuarantineVolume takes the device from the copied source.
  StatusCode SetFinalDirectory(uint64_t device, uint64_t inode, bool onQuarantineVolume);
  StatusCode OpenSource(const std::string& path);
  StatusCode OpenSource(int directory, const std::string& name);
  // With digests, the copied bytes are hashed as they pass (SHA-256, MD5 and SHA-1 as asked for),
  // so the copy needs no second read. The digests are of the source's bytes, before transform.
  StatusCode Copy(const std::string& sourcePath, uint64_t expectedDevice, uint64_t expectedInode,
                  DigestSet* digests = nullptr, bool withMd5 = false, bool withSha1 = false,
                  const BlockTransform* transform = nullptr);
  StatusCode GetSourceDirectoryIdentity(uint64_t& device, uint64_t& inode);
  // SHA-256 always; MD5 and SHA-1 only when asked for, since they cost more than the copy.
  StatusCode HashCopy(DigestSet& hashes, bool withMd5 = true, bool withSha1 = true);
  StatusCode Move(const std::string& target);
  // Renames the copy within the destination directory to name: over an existing entry when
  // replace (a link there is replaced, never followed), else AlreadyExists and nothing changes.
  // The copy stays open as FinalFile.
  StatusCode Rename(const std::string& name, bool replace);
  void Close();

  // The temporary copy (open read-write) between Copy and Move; closed otherwise.
  File& CopyFile() { return copy_; }
  // The file Move created, open read-write until Close.
  File& FinalFile() { return final_; }
  const std::string& SourcePath() const { return sourcePath_; }

  static StatusCode OpenParentDirectory(const std::string& path, File& directory,
                                        std::string& name);
  static StatusCode DuplicateDescriptor(int source, File& slot);
  static StatusCode CopyContent(File& source, File& destination, uint64_t maxSize = kMaxCopySize,
                                const std::vector<std::shared_ptr<Hash>>& hashes = {},
                                const BlockTransform* transform = nullptr);
  // What the path is now, for the line that explains why it was refused.
  static const char* DescribeChange(const std::string& path);

 private:
  void RemoveCopy();
  StatusCode LinkCopyInto(int directory, const std::string& name);

  uint64_t maxCopySize_;
  std::string sourcePath_;
  std::string destinationPath_;
  File destination_;
  std::string copyName_;
  File copy_;
  File sourceDirectory_;
  std::string sourceName_;
  uint64_t sourceDevice_ = 0;
  uint64_t sourceInode_ = 0;
  bool copied_ = false;
  File finalDirectory_;
  uint64_t expectedFinalDevice_ = 0;
  uint64_t expectedFinalInode_ = 0;
  bool finalOnQuarantineVolume_ = false;
  File final_;
};
