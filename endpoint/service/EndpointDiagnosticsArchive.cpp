#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

#include "Buffer.h"
#include "CompressLib.h"
#include "EndpointDiagnostics.h"
#include "File.h"
#include "InstallPaths.h"
#include "LoggingConfig.h"
#include "ReplaceFile.h"
#include "ServiceComms.h"
#include "TraceStatus.h"
#include "VaultConfig.h"
#include "YamlLib.h"

namespace EndpointDiagnostics {

namespace {

constexpr const char* kPrefix = "NorvaneEndpointDiagnostics-";
constexpr const char* kSuffix = ".zip";

bool EndsWith(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

std::vector<std::string> ListFiles(const std::string& directory) {
  std::vector<std::string> names;
  DIR* folder = ::opendir(directory.c_str());
  if (folder == nullptr) return names;
  while (dirent* entry = ::readdir(folder)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(folder);
  return names;
}

std::string Stamp() {
  const time_t now = ::time(nullptr);
  tm parts{};
  ::gmtime_r(&now, &parts);
  char text[32];
  std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &parts);
  return text;
}

// The archive grows in a private folder and is only renamed into place once whole.
struct Workspace {
  std::string folder;
  ~Workspace() {
    if (!folder.empty()) PlatformFile::RemoveTree(folder);
  }
};

StatusCode AddRedactedConfig(const std::string& workFolder, const std::string& archive) {
  std::string redacted, time;
  StatusCode status = EndpointDiagnosticsProvider::RedactedStoredConfig(redacted, time);
  if (status != StatusCode::Success) NV_RETURN_TRACED(status);
  const std::string file = workFolder + "/config.yaml";
  status = ServiceFiles::ReplaceFile(file, redacted, 0600);
  if (status == StatusCode::Success)
    status = CompressLib::ZipAddFile(file, archive, "config.yaml", 6, true, nullptr);
  if (status != StatusCode::Success) NV_RETURN_TRACED(status);
  return StatusCode::Success;
}

std::mutex gArchiveLock;

}  // namespace

StatusCode GenerateArchive(std::string& path, uint8_t option) {
  if (option != 0) NV_TRACE_SET(StatusCode::NotSupported);
  std::lock_guard<std::mutex> lock(gArchiveLock);
  const std::string cache = InstallLib::GetCacheDirectory();
  for (const std::string& name : ListFiles(cache)) {
    if (name.rfind(kPrefix, 0) == 0 && EndsWith(name, kSuffix)) ::unlink((cache + name).c_str());
  }
  SendWriteMetrics();

  Workspace work;
  std::string folder = cache + "diagnostics-XXXXXX";
  if (::mkdtemp(folder.data()) == nullptr) NV_RETURN_SYSTEM(StatusCode::FileWriteFailed, errno);
  work.folder = folder;
  const std::string name = std::string(kPrefix) + Stamp() + kSuffix;
  const std::string building = folder + "/" + name;

  const std::string metrics = ServiceComms::GetMetricsFilePath().string();
  StatusCode status = StatusCode::Success;
  if (::access(metrics.c_str(), R_OK) == 0)
    status = CompressLib::ZipAddFile(metrics, building, "NorvaneEndpointMetrics.json", 6, true,
                                     nullptr);
  if (status == StatusCode::Success) {
    const StatusCode config = AddRedactedConfig(folder, building);
    if (config != StatusCode::Success) NV_LOG(LogWarning, "Diagnostics without the configuration");
  }
  const std::string logs = Logging::GetLogDirectory();
  if (status == StatusCode::Success && !logs.empty()) {
    const std::string base = logs.back() == '/' ? logs : logs + "/";
    for (const std::string& log : ListFiles(base)) {
      if (!EndsWith(log, ".log")) continue;
      status = CompressLib::ZipAddFile(base + log, building, "logs/" + log, 6, true, nullptr);
      if (status != StatusCode::Success) break;
    }
  }
  struct stat info {};
  if (status == StatusCode::Success && ::stat(building.c_str(), &info) != 0)
    status = CompressLib::ZipAddFile("/dev/null", building, "empty", 0, true, nullptr);
  if (status != StatusCode::Success) NV_RETURN_TRACED(status);
  const std::string target = cache + name;
  if (::chmod(building.c_str(), 0600) != 0 || ::rename(building.c_str(), target.c_str()) != 0)
    NV_RETURN_SYSTEM(StatusCode::FileWriteFailed, errno);
  path = target;
  return StatusCode::Success;
}

}  // namespace EndpointDiagnostics
