#include <sys/stat.h>

#include <ctime>
#include <string>
#include <vector>

#include "AgentGlobals.h"
#include "DiagnosticsFiles.h"
#include "EndpointDiagnosticsProvider.h"
#include "Log.h"
#include "System.h"

namespace {

constexpr const char* kArtifactDescription = "Norvane Tessary user artifact";

StatusCode DiagnosticsFileSize(const std::string& path, uint64_t& size) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return StatusCode::NotFound;
  size = static_cast<uint64_t>(info.st_size);
  return StatusCode::Success;
}

bool EndsWithDump(const std::string& name) {
  return name.size() >= 4 && name.compare(name.size() - 4, 4, ".dmp") == 0;
}

}  // namespace

void EndpointDiagnosticsProvider::AppendCrashDumpLine(std::string& text, const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return;
  text += '"';
  for (const char c : path) {
    if (c == '"' || c == '\\') text += '\\';
    text += c;
  }
  text += "\", " + std::to_string(static_cast<uint64_t>(info.st_size)) + " bytes, written: ";
  char written[64] = {};
  const time_t when = info.st_mtim.tv_sec;
  if (::ctime_r(&when, written) != nullptr) {
    text += written;
  } else {
    text += "(unknown)";
  }
  text += '\n';
}

void EndpointDiagnosticsProvider::ArchiveCrashInfo() {
  const std::string cache = CacheDirectory();
  std::string text;
  AppendCrashDumpLine(text, cache + "norvaneendpoint.dmp");
  const std::string dumps = cache + "CrashDumps";
  for (const std::string& name : DiagnosticsFiles::ListEntries(dumps)) {
    if (EndsWithDump(name)) AppendCrashDumpLine(text, dumps + "/" + name);
  }
  if (text.empty()) return;
  const StatusCode status =
      AddContent(text, "crash_info.txt", ContentType::TextPlain, "Crash information summary");
  if (status != StatusCode::Success) NV_TRACE_CLEANUP(status);
}

void EndpointDiagnosticsProvider::ArchiveSystemInfo() {
  AgentGlobals& globals = AgentGlobals::Instance();
  const std::string full = globals.OsFull.Get();
  const std::string kernel = globals.OsKernel.Get();
  uint64_t uptime = 0;
  const StatusCode up = System::GetUptimeSeconds(uptime);
  if (up != StatusCode::Success) NV_TRACE_CLEANUP(up);
  std::string text = "=== Operating System ===\n";
  if (!full.empty()) text += full + "\n";
  if (!kernel.empty()) text += "kernel: " + kernel + "\n";
  text += "uptime: " + std::to_string(uptime) + " seconds\n\n";
  const StatusCode status =
      AddContent(text, "system_info.txt", ContentType::TextPlain, "System information");
  if (status != StatusCode::Success) NV_TRACE_CLEANUP(status);
}

void EndpointDiagnosticsProvider::ArchiveUserArtifacts() {
  const std::string folder = CacheDirectory() + "artifacts/user-artifacts";
  std::vector<std::string> names;
  StatusCode status = DiagnosticsFiles::ListRegularFiles(folder, names);
  if (status != StatusCode::Success) {
    NV_TRACE_CLEANUP(status);
    return;
  }
  if (names.empty()) {
    NV_TRACE_CLEANUP(StatusCode::NoLogsAvailable);
    return;
  }
  uint64_t total = 0;
  for (const std::string& name : names) {
    const std::string path = folder + "/" + name;
    uint64_t size = 0;
    status = seams_.fileSize ? seams_.fileSize(path, size) : DiagnosticsFileSize(path, size);
    if (status != StatusCode::Success) {
      NV_LOG(LogInfo, "Failed to collect file size for %s", path.c_str());
      continue;
    }
    total += size;
    if (total > kUserArtifactsLimit) {
      NV_LOG(LogInfo, "User artifacts total size exceeds 100MB, skipping the rest");
      return;
    }
    NV_LOG(LogInfo, "Archiving user artifact %s for diagnostic command", path.c_str());
    const std::string archiveName = "user-artifacts/" + name;
    status = AddFile(path, archiveName, ContentType::OctetStream, kArtifactDescription);
    if (status != StatusCode::Success &&
        !AddFailureText(status, archiveName, kArtifactDescription)) {
      return;
    }
  }
}
