#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "EndpointDiagnostics.h"
#include "Mutex.h"
#include "StatusCode.h"

// Gathers a diagnostics bundle in a fixed order of entries; the implementations decide where
// each entry goes (a zip archive, a list held in memory).
class EndpointDiagnosticsProvider {
 public:
  using ContentType = EndpointDiagnostics::DiagnosticsContentType;

  // Where the gathering reads from and how it waits; every empty member keeps the agent's own.
  struct Seams {
    std::function<std::string()> cacheDirectory;  // with a trailing "/"
    std::function<std::string()> logDirectory;
    std::function<std::string()> stateDirectory;
    std::function<StatusCode(std::string& text)> readStoredConfig;
    std::function<StatusCode()> sendWriteMetrics;
    std::function<void(uint32_t seconds)> sleep;
    std::function<uint32_t()> processorCount;
    std::function<void()> requestMetadataSend;
    std::function<StatusCode(const std::string& path, uint64_t& size)> fileSize;
  };

  static constexpr uint64_t kUserArtifactsLimit = 104857600;
  static constexpr uint64_t kMaxFileSize = 1073741824;

  virtual ~EndpointDiagnosticsProvider() = default;

  virtual StatusCode CreateArchive(std::string& path, bool cpuProfile);
  virtual StatusCode CollectEntries(std::vector<EndpointDiagnostics::DiagnosticsEntry>& entries,
                                    bool cpuProfile);
  virtual StatusCode AddFile(const std::string& source, const std::string& archiveName,
                             ContentType type, const std::string& description) = 0;
  StatusCode AddContent(std::string_view content, const std::string& archiveName,
                        ContentType type, const std::string& description);
  virtual StatusCode AddContent(const std::string& content, const std::string& archiveName,
                                ContentType type, const std::string& description) = 0;

  // The fixed sequence of entries; the sampler and the log files only for the local command.
  void CollectAll(bool forAction, bool cpuProfile);
  // Six samples 5 s apart; their five reports become "top.json", or nothing on a failure.
  void RunTopSampler();

  void ArchiveLogs();
  void ArchiveCrashInfo();
  void ArchiveSystemInfo();
  void ArchiveUserArtifacts();
  void ArchiveHeapProfiles();
  // One line about the file at path, nothing when it does not exist.
  static void AppendCrashDumpLine(std::string& text, const std::string& path);

  void SetSeams(Seams seams) { seams_ = std::move(seams); }

 protected:
  std::string CacheDirectory() const;
  std::string LogDirectory() const;
  std::string StateDirectory() const;
  // Adds the replacement of a file entry that could not be added; false when that fails too.
  bool AddFailureText(StatusCode failure, const std::string& archiveName,
                      const std::string& description);

  PlainMutex lock_;
  Seams seams_;
};

// Writes the bundle as one owner-only zip archive in the cache directory.
class ArchiveDiagnosticsProvider : public EndpointDiagnosticsProvider {
 public:
  StatusCode CreateArchive(std::string& path, bool cpuProfile) override;
  StatusCode AddFile(const std::string& source, const std::string& archiveName, ContentType type,
                     const std::string& description) override;
  using EndpointDiagnosticsProvider::AddContent;
  StatusCode AddContent(const std::string& content, const std::string& archiveName,
                        ContentType type, const std::string& description) override;

 private:
  StatusCode CreateArchiveFile();
  // Caller holds lock_.
  StatusCode ZipAddLocked(const std::string& source, const std::string& archiveName,
                          ContentType type, const std::string& description, int level);

  std::string archivePath_;
  bool archiveStarted_ = false;
};

// Keeps the bundle as named entries in memory, for the management agent's action.
class ActionDiagnosticsProvider : public EndpointDiagnosticsProvider {
 public:
  StatusCode CollectEntries(std::vector<EndpointDiagnostics::DiagnosticsEntry>& entries,
                            bool cpuProfile) override;
  StatusCode AddFile(const std::string& source, const std::string& archiveName, ContentType type,
                     const std::string& description) override;
  using EndpointDiagnosticsProvider::AddContent;
  StatusCode AddContent(const std::string& content, const std::string& archiveName,
                        ContentType type, const std::string& description) override;

 private:
  PlainMutex entryLock_;
  std::vector<EndpointDiagnostics::DiagnosticsEntry> entries_;
};
