#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <vector>

#include "CompressLib.h"
#include "File.h"
#include "GetFileResponseAction.h"
#include "Hash.h"
#include "Log.h"
#include "PlatformTime.h"
#include "PosixQuarantineManager.h"
#include "ResponseActionsCommon.h"
#include "ResponseActionsState.h"
#include "TraceStatus.h"
#include "TransactionStore.h"
#include "UploadArchive.h"

namespace GetFileResponseAction {

namespace {

constexpr const char* kZipName = "upload.zip";
constexpr const char* kSampleName = "upload.sample";
constexpr const char* kCopyName = "upload.copy";
constexpr const char* kInfoName = "upload.info";

void GetFileRemoveQuietly(const std::string& path) {
  if (unlink(path.c_str()) != 0 && errno != ENOENT) NV_TRACE_CLEANUP(StatusCode::IoError);
}

StatusCode GetFileFormatTime(int64_t seconds, int64_t nanoseconds, std::string& out) {
  timespec time{};
  time.tv_sec = static_cast<time_t>(seconds);
  time.tv_nsec = static_cast<long>(nanoseconds);
  return TimeLib::FormatUtc(time, out);
}

// The mount point holding path: the last folder on the way up before the device changes.
std::string GetFileMountPoint(const std::string& path) {
  std::filesystem::path current(path);
  struct stat here {};
  if (lstat(current.c_str(), &here) != 0) return {};
  for (;;) {
    const std::filesystem::path parent = current.parent_path();
    struct stat above {};
    if (lstat(parent.c_str(), &above) != 0) return {};
    if (above.st_dev != here.st_dev || (above.st_ino == here.st_ino && above.st_dev == here.st_dev))
      return current.string();
    current = parent;
    here = above;
  }
}

// Copies what the open source holds into copyPath, hashing the bytes as they pass; more than
// limit bytes (the file grew since its stat) is TooBig.
StatusCode GetFileCopySnapshot(File& source, const std::string& copyPath, uint64_t limit,
                               uint64_t& copied, std::string& sha256) {
  File copy;
  if (const StatusCode made = ResponseActions::CreateTransactionFile(copyPath, copy); made != StatusCode::Success)
    return made;
  auto hash = Hash::Create(Hash::Sha256);
  if (!hash) NV_RETURN_TRACED(StatusCode::ExternalFailure);
  std::vector<char> block(1 << 16);
  copied = 0;
  for (;;) {
    const int64_t got = source.Read(block.data(), block.size(), false);
    if (got < 0) NV_RETURN_TRACED(StatusCode::IoError);
    if (got == 0) break;
    copied += static_cast<uint64_t>(got);
    if (copied > limit) NV_RETURN_TRACED(StatusCode::TooBig);
    if (hash->Update(block.data(), static_cast<size_t>(got)) != StatusCode::Success)
      NV_RETURN_TRACED(StatusCode::ExternalFailure);
    if (copy.Write(block.data(), static_cast<uint64_t>(got), true) != got)
      NV_RETURN_TRACED(StatusCode::IoError);
  }
  if (hash->FinalHex(sha256) != StatusCode::Success) NV_RETURN_TRACED(StatusCode::ExternalFailure);
  return StatusCode::Success;
}

// The normal road: the final target opened once; its facts, its copy and its hash all come
// from that one descriptor.
StatusCode GetFileSnapshotTarget(GetFileTransaction& transaction, const std::string& copyPath,
                                 uint64_t limit) {
  FileProperties& properties = transaction.properties;
  struct stat requested {};
  properties.type =
      lstat(transaction.path.c_str(), &requested) == 0 && S_ISLNK(requested.st_mode) ? "symlink"
                                                                                       : "file";
  std::string target;
  if (const StatusCode resolved = ResolveLinkChain(transaction.path, target);
      resolved != StatusCode::Success)
    return resolved;
  if (target != transaction.path) properties.targetPath = target;
  File source;
  const int fd = open(target.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) NV_RETURN_SYSTEM(errno == ENOENT ? StatusCode::NotFound : StatusCode::OpenFileFailed, errno);
  source.Attach(fd);
  struct stat info {};
  if (fstat(fd, &info) != 0) NV_RETURN_SYSTEM(StatusCode::IoError, errno);
  if (!S_ISREG(info.st_mode) || static_cast<uint64_t>(info.st_size) > limit)
    NV_RETURN_TRACED(StatusCode::TooBig);
  StatusCode status = GetFileFormatTime(info.st_mtim.tv_sec, info.st_mtim.tv_nsec, properties.mtime);
  if (status == StatusCode::Success) status = GetFileFormatTime(0, 0, properties.created);
  if (status == StatusCode::Success)
    status = GetFileFormatTime(info.st_atim.tv_sec, info.st_atim.tv_nsec, properties.accessed);
  if (status != StatusCode::Success) return status;
  properties.inode = static_cast<int64_t>(info.st_ino);
  properties.uid = static_cast<int64_t>(info.st_uid);
  properties.gid = static_cast<int64_t>(info.st_gid);
  char mode[8];
  std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 0777));
  properties.mode = mode;
  properties.mountpoint = GetFileMountPoint(target);
  uint64_t copied = 0;
  status = GetFileCopySnapshot(source, copyPath, limit, copied, properties.sha256);
  if (status != StatusCode::Success) return status;
  properties.size = static_cast<uint32_t>(copied);
  return StatusCode::Success;
}

StatusCode GetFileWriteInfo(const GetFileTransaction& transaction, const std::string& infoPath) {
  File info;
  if (const StatusCode made = ResponseActions::CreateTransactionFile(infoPath, info); made != StatusCode::Success)
    return made;
  const std::string text = UploadInfoText(transaction);
  if (info.Write(text.data(), text.size(), true) != static_cast<int64_t>(text.size()))
    NV_RETURN_TRACED(StatusCode::IoError);
  return StatusCode::Success;
}

StatusCode GetFilePack(GetFileTransaction& transaction, const std::string& sent,
                       const std::string& entryName) {
  const std::string directory = transaction.directory + "/";
  const std::string zip = directory + kZipName;
  const std::string info = directory + kInfoName;
  GetFileRemoveQuietly(info);
  StatusCode status = GetFileWriteInfo(transaction, info);
  if (status == StatusCode::Success)
    status = ResponseActionsCommon::ZipFiles(zip, {sent, info}, {entryName, kInfoName});
  GetFileRemoveQuietly(info);
  if (status != StatusCode::Success) return status;
  return ResponseActions::ReadArchiveFacts(zip, transaction.zipSize, transaction.zipSha256);
}

StatusCode GetFileProcess(GetFileTransaction& transaction) {
  const uint64_t limit = ResponseActions::State().getFileMaxBytes.load();
  const std::string directory = transaction.directory + "/";
  const std::string sample = directory + kSampleName;
  const std::string copy = directory + kCopyName;
  FileProperties& properties = transaction.properties;
  properties = FileProperties{};
  const std::filesystem::path requested(transaction.path);
  properties.path = transaction.path;
  properties.fileName = requested.filename().string();
  properties.directory = requested.parent_path().string();
  properties.fileExtension = requested.extension().string();
  struct stat info {};
  if (stat(transaction.path.c_str(), &info) != 0 || S_ISDIR(info.st_mode))
    NV_RETURN_TRACED(StatusCode::NotFound);
  GetFileRemoveQuietly(sample);
  GetFileRemoveQuietly(copy);

  std::string sent = copy;
  std::string entryName = properties.fileName;
  DigestSet recorded;
  std::string original;
  const StatusCode extracted =
      PosixQuarantineManager::ExtractSample(transaction.path, sample, recorded, original);
  if (extracted == StatusCode::Success) {
    NV_LOG(LogDebug, "Response Actions requested sample from quarantined file %s",
           transaction.path.c_str());
    struct stat sampleInfo {};
    if (lstat(sample.c_str(), &sampleInfo) != 0 || !S_ISREG(sampleInfo.st_mode)) {
      NV_LOG(LogDebug, "Extract quarantine sample failed for %s", transaction.path.c_str());
      GetFileRemoveQuietly(sample);
      NV_RETURN_TRACED(StatusCode::ExternalFailure);
    }
    if (static_cast<uint64_t>(sampleInfo.st_size) > limit) {
      GetFileRemoveQuietly(sample);
      NV_RETURN_TRACED(StatusCode::TooBig);
    }
    properties.targetPath = original;
    properties.sha256 = recorded.sha256;
    properties.type = "file";
    properties.size = static_cast<uint32_t>(sampleInfo.st_size);
    sent = sample;
    entryName = std::filesystem::path(original).filename().string();
  } else {
    if (extracted == StatusCode::ExistingEndpointFileIsFromUnknownPublisher)
      NV_LOG(LogDebug, "%s is not a quarantined file.", transaction.path.c_str());
    else
      NV_LOG(LogDebug, "Extract sample %s from quarantine %s failed: %s", sample.c_str(),
             transaction.path.c_str(), StatusCode::GetName(extracted));
    GetFileRemoveQuietly(sample);
    if (const StatusCode snapped = GetFileSnapshotTarget(transaction, copy, limit);
        snapped != StatusCode::Success) {
      GetFileRemoveQuietly(copy);
      return snapped;
    }
  }
  const StatusCode packed = GetFilePack(transaction, sent, entryName);
  GetFileRemoveQuietly(sample);
  GetFileRemoveQuietly(copy);
  if (packed != StatusCode::Success) return packed;
  if (transaction.zipSize == 0 || transaction.zipSha256.empty() || properties.path.empty() ||
      properties.sha256.empty())
    NV_RETURN_TRACED(StatusCode::InvalidParameter);
  transaction.state = 3;
  return ResponseActions::SaveState(transaction);
}

}  // namespace

StatusCode ResolveLinkChain(const std::string& path, std::string& target) {
  std::filesystem::path current(path);
  for (uint32_t followed = 0;; ++followed) {
    struct stat info {};
    if (lstat(current.c_str(), &info) != 0) NV_RETURN_SYSTEM(StatusCode::NotFound, errno);
    if (!S_ISLNK(info.st_mode)) break;
    if (followed == kMaxLinksFollowed) NV_RETURN_TRACED(StatusCode::InvalidFile);
    std::error_code error;
    const std::filesystem::path content = std::filesystem::read_symlink(current, error);
    if (error) NV_RETURN_SYSTEM(StatusCode::NotFound, error.value());
    current = content.is_absolute() ? content : current.parent_path() / content;
  }
  target = current.string();
  return StatusCode::Success;
}

std::string UploadInfoText(const GetFileTransaction& transaction) {
  return "action.id: " + transaction.actionId + "\nget-file --path \"" + transaction.path +
         "\" --comment \"" + transaction.comment + "\"";
}

StatusCode ProcessFile(GetFileTransaction& transaction) {
  const StatusCode status = GetFileProcess(transaction);
  if (status != StatusCode::Success)
    NV_LOG(LogInfo, "Processing file %s failed: %s", transaction.path.c_str(),
           StatusCode::GetName(status));
  return status;
}

}  // namespace GetFileResponseAction
