#include "FileObjectCache.h"

#include "FileCache.h"
#include "StartupTables.h"
#include "TraceStatus.h"
#include "Value.h"

StatusCode CachedFileObject::SetHashes(const FileHashes& hashes) {
  return FileObject::SetHashes(hashes);
}

StatusCode CachedFileObject::ComputeHashes(uint8_t flags,
                                           const std::shared_ptr<const Buffer>& content,
                                           const ExpectedVersion* expected) {
  ScopedLock computing(compute_);
  uint8_t wanted = flags & FileHashOptions::Digests;
  const uint8_t carried = flags & static_cast<uint8_t>(~FileHashOptions::Digests);
  bool storeAlways = true;
  uint8_t missing = wanted;
  if (IsUnchanged(expected)) {
    wanted &= static_cast<uint8_t>(~HeldDigests(wanted));
    if (wanted == 0) return StatusCode::Success;
    FileObjectCache::LoadRow(*this, expected != nullptr ? expected->descriptor : -1);
    wanted &= static_cast<uint8_t>(~HeldDigests(wanted));
    if (wanted == 0) return StatusCode::Success;
    storeAlways = false;
    missing = wanted;
  }
  const StatusCode status = FileObject::ComputeHashes(wanted | carried, content, expected);
  if (status != StatusCode::Success) return status;
  if (storeAlways || (HeldDigests(missing) != 0)) FileObjectCache::StoreRow(*this);
  return StatusCode::Success;
}

namespace FileObjectCache {

namespace {

const std::string& LoadRowStatement() {
  static const std::string statement =
      std::string("SELECT ") + Database::kFileRowColumns + " FROM FILE WHERE PATH = ?";
  return statement;
}

}  // namespace

StatusCode LoadRow(CachedFileObject& object, int descriptor) {
  if (object.Path().empty()) NV_RETURN_TRACED(StatusCode::InvalidFile);
  FileCache::SettlePendingRowWrites(object.Path(), FileCache::RowWrite::Digests);
  std::vector<FileRow> rows;
  {
    FileCache::Shared& shared = FileCache::State();
    ReadLocked locked(shared.lock);
    if (shared.stopping.load()) NV_RETURN_TRACED(StatusCode::ShuttingDown);
    if (shared.current == nullptr) NV_RETURN_TRACED(StatusCode::InvalidState);
    const StatusCode status =
        shared.current->QueryFileRows(rows, LoadRowStatement().c_str(), {object.Path()});
    if (status != StatusCode::Success) NV_RETURN_TRACED(status);
  }
  if (rows.size() != 1) NV_RETURN_TRACED(StatusCode::NotFound);
  const FileRow& row = rows[0];
  if (Database::IsRowStale(row.path, row.modified_ts, row.changed_ts, descriptor)) {
    NV_RETURN_TRACED(StatusCode::NotFound);
  }
  object.FillMissing(FileHashes{row.md5, row.sha1, row.sha256});
  return StatusCode::Success;
}

StatusCode StoreRow(CachedFileObject& object) {
  FileInfo snapshot;
  object.Snapshot(snapshot);
  std::string modifiedTs, changedTs;
  StatusCode status = FormatModifiedTs(snapshot.modified, modifiedTs);
  if (status == StatusCode::Success) {
    status = FormatChangedTs(snapshot.changed, snapshot.observed, changedTs);
  }
  if (status != StatusCode::Success) return status;
  const FileHashes hashes = snapshot.hashes.value_or(FileHashes{});
  const std::string& path = object.Path();
  const std::string emptyList = Value::Map().ToJson();
  return FileCache::UpdateFileRow(
      FileCache::RowWrite::Digests, path, modifiedTs, changedTs,
      [hashes, emptyList, path](Database& db) {
        return db.ExecBound(
            "UPDATE FILE SET MD5_HASH = ?, SHA1_HASH = ?, SHA2_HASH = ?, IMP_HASH = ?, "
            "ORIG_FILE_NAME = ?, PEVERINFO_JS = ?, IS_DOTNET = ?, SECTION_HASHES = ?, "
            "DOTNET_STREAM_HASHES = ?, EMBEDDED_SIGNATURE = ?, CATALOG_SIGNATURE = ?, "
            "SHA1_AUTHENTIHASH = ?, SHA2_AUTHENTIHASH = ?, CATALOG_FILE_PATH = ?, "
            "CATALOG_MODIFIED_TS = ?, SIGNATURES_JS = ? WHERE PATH = ?",
            {hashes.md5, hashes.sha1, hashes.sha256, "", "", emptyList, 0, "", "", 0, 0, "", "", "",
             "", emptyList, path});
      });
}

}  // namespace FileObjectCache
