#include "Buffer.h"
#include "EndpointDiagnosticsProvider.h"
#include "File.h"
#include "Log.h"

StatusCode ActionDiagnosticsProvider::CollectEntries(
    std::vector<EndpointDiagnostics::DiagnosticsEntry>& entries, bool cpuProfile) {
  ScopedLock held(lock_);
  {
    ScopedLock adding(entryLock_);
    entries_.clear();
  }
  CollectAll(true, cpuProfile);
  ScopedLock adding(entryLock_);
  entries = std::move(entries_);
  entries_.clear();
  return StatusCode::Success;
}

StatusCode ActionDiagnosticsProvider::AddFile(const std::string& source,
                                              const std::string& archiveName, ContentType type,
                                              const std::string& description) {
  Buffer bytes;
  const StatusCode status = File::ReadFileRaw(source, bytes, kMaxFileSize);
  if (status != StatusCode::Success) {
    NV_LOG(LogError, "Failed to archive file %s [%s, %s] for diagnostic command",
           archiveName.c_str(), EndpointDiagnostics::ContentTypeName(type), description.c_str());
    return status;
  }
  return AddContent(std::string_view(reinterpret_cast<const char*>(bytes.GetData()),
                                     bytes.GetSize()),
                    archiveName, type, description);
}

StatusCode ActionDiagnosticsProvider::AddContent(const std::string& content,
                                                 const std::string& archiveName,
                                                 ContentType type,
                                                 const std::string& description) {
  ScopedLock adding(entryLock_);
  const char* typeName = EndpointDiagnostics::ContentTypeName(type);
  NV_LOG(LogInfo, "Archiving file %s [%s, %s] for diagnostic command", archiveName.c_str(),
         typeName, description.c_str());
  entries_.push_back({archiveName, description, typeName, content});
  return StatusCode::Success;
}
