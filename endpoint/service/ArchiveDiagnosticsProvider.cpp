#include <stdlib.h>
#include <unistd.h>

#include <cerrno>

#include "CompressLib.h"
#include "DiagnosticsFiles.h"
#include "EndpointDiagnosticsProvider.h"
#include "File.h"
#include "Log.h"
#include "SystemStatus.h"

namespace {

constexpr const char* kBundlePrefix = "endpoint-diagnostics-";
// In-memory additions pass through a file of their own folder, apart from the log snapshot.
constexpr const char* kContentScratch = "diagnostics-content";

// Local diagnostics commands run one at a time.
PlainMutex& DiagnosticsLock() {
  static auto* lock = new PlainMutex();
  return *lock;
}

}  // namespace

StatusCode ArchiveDiagnosticsProvider::CreateArchive(std::string& path, bool cpuProfile) {
  ScopedLock serial(DiagnosticsLock());
  path.clear();
  {
    ScopedLock held(lock_);
    archivePath_.clear();
    archiveStarted_ = false;
  }
  const std::string cache = CacheDirectory();
  std::vector<std::string> names;
  if (!cache.empty() && DiagnosticsFiles::ListRegularFiles(cache, names) == StatusCode::Success) {
    for (const std::string& name : names) {
      if (name.rfind(kBundlePrefix, 0) == 0) ::unlink((cache + name).c_str());
    }
  }
  StatusCode status = CreateArchiveFile();
  if (status != StatusCode::Success) {
    NV_TRACE_CLEANUP(status);
    return status;
  }
  CollectAll(false, cpuProfile);
  std::string archive;
  {
    ScopedLock held(lock_);
    archive = archivePath_;
  }
  status = PlatformFile::RestrictToOwner(archive);
  if (status != StatusCode::Success) {
    NV_TRACE_CLEANUP(status);
    ::unlink(archive.c_str());
    return status;
  }
  path = archive;
  return StatusCode::Success;
}

StatusCode ArchiveDiagnosticsProvider::CreateArchiveFile() {
  const std::string cache = CacheDirectory();
  if (cache.empty()) return StatusCode::InvalidState;
  std::string temporary = cache + kBundlePrefix + "XXXXXX";
  const int fd = ::mkstemp(temporary.data());
  if (fd < 0) {
    SystemStatus::Set(errno);
    return StatusCode::IoError;
  }
  NV_LOG(LogInfo, "Created temp file [%s]", temporary.c_str());
  const std::string zip = temporary + ".zip";
  StatusCode status = ::close(fd) == 0 ? StatusCode(StatusCode::Success)
                                       : StatusCode(StatusCode::IoError);
  if (status == StatusCode::Success) status = File::Move(temporary, zip, false);
  if (status == StatusCode::Success) status = PlatformFile::RestrictToOwner(zip);
  if (status != StatusCode::Success) {
    ::unlink(zip.c_str());
    ::unlink(temporary.c_str());
    return status;
  }
  ScopedLock held(lock_);
  archivePath_ = zip;
  return StatusCode::Success;
}

StatusCode ArchiveDiagnosticsProvider::ZipAddLocked(const std::string& source,
                                                    const std::string& archiveName,
                                                    ContentType type,
                                                    const std::string& description, int level) {
  const char* typeName = EndpointDiagnostics::ContentTypeName(type);
  NV_LOG(LogInfo, "Archiving file %s [%s, %s] for diagnostic command", archiveName.c_str(),
         typeName, description.c_str());
  const StatusCode status =
      archivePath_.empty()
          ? StatusCode(StatusCode::InvalidState)
          : CompressLib::ZipAddFile(source, archivePath_, archiveName, level, archiveStarted_,
                                    nullptr);
  if (status != StatusCode::Success) {
    NV_LOG(LogError, "Failed to archive file %s [%s, %s] for diagnostic command",
           archiveName.c_str(), typeName, description.c_str());
    return status;
  }
  archiveStarted_ = true;
  return StatusCode::Success;
}

StatusCode ArchiveDiagnosticsProvider::AddFile(const std::string& source,
                                               const std::string& archiveName, ContentType type,
                                               const std::string& description) {
  ScopedLock held(lock_);
  return ZipAddLocked(source, archiveName, type, description, 6);
}

StatusCode ArchiveDiagnosticsProvider::AddContent(const std::string& content,
                                                  const std::string& archiveName,
                                                  ContentType type,
                                                  const std::string& description) {
  ScopedLock held(lock_);
  const std::string scratch = CacheDirectory() + kContentScratch;
  StatusCode status = File::CreateDirectory(scratch, 0700);
  if (status == StatusCode::Success) {
    const std::string file = scratch + "/tmp.dat";
    status = File::WriteFile(file, content.data(), content.size());
    if (status == StatusCode::Success) {
      status = ZipAddLocked(file, archiveName, type, description,
                            type == ContentType::Zip ? 0 : 6);
    }
  } else {
    NV_LOG(LogError, "Failed to archive file %s [%s, %s] for diagnostic command",
           archiveName.c_str(), EndpointDiagnostics::ContentTypeName(type), description.c_str());
  }
  PlatformFile::RemoveTree(scratch);
  return status;
}
