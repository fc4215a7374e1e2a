#pragma once

#include "FileObject.h"
#include "Mutex.h"

// A file object whose digests also live in the file's FILE row of cache.db, so that an
// unchanged file is hashed once across restarts, not once per run.
class CachedFileObject : public FileObject {
 public:
  using FileObject::FileObject;

  StatusCode SetHashes(const FileHashes& hashes) override;
  // Never fails for database trouble: the digests are then computed and kept in memory only.
  StatusCode ComputeHashes(uint8_t flags, const std::shared_ptr<const Buffer>& content,
                           const ExpectedVersion* expected) override;

  // Fills the digests the object lacks; for the row code.
  void FillMissing(const FileHashes& hashes) { FillMissingHashes(hashes); }
  void Snapshot(FileInfo& out) { CopySnapshot(out); }

 private:
  PlainMutex compute_;
};

namespace FileObjectCache {

// Fills the object's empty digests from its FILE row when the row is current; the staleness
// test goes through descriptor when it is 0 or more.
StatusCode LoadRow(CachedFileObject& object, int descriptor = -1);
// Writes the object's digests to its FILE row, making the row belong to its version first.
StatusCode StoreRow(CachedFileObject& object);

}  // namespace FileObjectCache
