#include "EndpointDiagnosticsProvider.h"

#include <system_error>
#include <thread>

#include "DiagnosticsFiles.h"
#include "Environment.h"
#include "File.h"
#include "InstallPaths.h"
#include "Log.h"
#include "LoggingConfig.h"
#include "Metadata.h"
#include "PolicyConfig.h"
#include "Value.h"
#include "VaultConfig.h"

namespace {

constexpr const char* kLogDescription = "Norvane Tessary log file";
constexpr const char* kHeapDescription = "jemalloc heap profiling";

}  // namespace

StatusCode EndpointDiagnosticsProvider::CreateArchive(std::string&, bool) {
  return StatusCode::NotSupported;
}

StatusCode EndpointDiagnosticsProvider::CollectEntries(
    std::vector<EndpointDiagnostics::DiagnosticsEntry>&, bool) {
  return StatusCode::NotSupported;
}

StatusCode EndpointDiagnosticsProvider::AddContent(std::string_view content,
                                                   const std::string& archiveName,
                                                   ContentType type,
                                                   const std::string& description) {
  return AddContent(std::string(content), archiveName, type, description);
}

std::string EndpointDiagnosticsProvider::CacheDirectory() const {
  return seams_.cacheDirectory ? seams_.cacheDirectory() : InstallLib::GetCacheDirectory();
}

std::string EndpointDiagnosticsProvider::LogDirectory() const {
  return seams_.logDirectory ? seams_.logDirectory() : Logging::GetLogDirectory();
}

std::string EndpointDiagnosticsProvider::StateDirectory() const {
  return seams_.stateDirectory ? seams_.stateDirectory() : InstallLib::GetStateDirectory();
}

bool EndpointDiagnosticsProvider::AddFailureText(StatusCode failure,
                                                 const std::string& archiveName,
                                                 const std::string& description) {
  const std::string text = std::string("Failed to append, error: ") + StatusCode::GetName(failure);
  const StatusCode status =
      AddContent(text, archiveName, ContentType::TextPlain, description);
  if (status != StatusCode::Success) NV_TRACE_CLEANUP(status);
  return status == StatusCode::Success;
}

void EndpointDiagnosticsProvider::CollectAll(bool forAction, bool cpuProfile) {
  if (cpuProfile) NV_TRACE_CLEANUP(StatusCode::NotSupported);
  std::thread sampler;
  if (!forAction) {
    try {
      sampler = std::thread([this] { RunTopSampler(); });
    } catch (const std::system_error&) {
      // Without a thread the bundle goes on without its activity report.
      NV_TRACE_CLEANUP(StatusCode::CreateThreadFailed);
    }
    ArchiveLogs();
  }
  ArchiveCrashInfo();
  if (seams_.requestMetadataSend) {
    seams_.requestMetadataSend();
  } else {
    NV_LOG(LogInfo, "Sending off-schedule metadata message");
    Metadata::RequestOffScheduleSend(false);
  }

  Value::Map metrics;
  Metadata::AddDocumentMetrics(metrics);
  std::string json;
  StatusCode status = metrics.WriteJson(json);
  if (status == StatusCode::Success) {
    status = AddContent(json, "metrics.json", ContentType::Json, "Norvane Tessary metrics");
  }
  if (status != StatusCode::Success) NV_TRACE_CLEANUP(status);

  const PolicyConfig::StoredPolicyResponse response = PolicyConfig::GetStoredPolicyResponse();
  json.clear();
  status = response.document.WriteJson(json);
  if (status == StatusCode::Success) {
    status = AddContent(json, "policy_response.json", ContentType::Json,
                        "Last Norvane Tessary policy response");
  }
  if (status != StatusCode::Success) NV_TRACE_CLEANUP(status);

  std::string config, time;
  status = seams_.readStoredConfig ? seams_.readStoredConfig(config)
                                   : VaultConfig::Instance().ReadConfig(config, time);
  if (status == StatusCode::Success) {
    // A failed redaction adds an empty text, never the clear one.
    status = AddContent(EndpointDiagnostics::RedactConfigYaml(config), "norvane-endpoint.yaml",
                        ContentType::TextPlain, "Norvane Tessary config");
  }
  if (status != StatusCode::Success) NV_TRACE_CLEANUP(status);

  ArchiveSystemInfo();
  status = AddContent(Environment::GetVersionBanner(), "version.txt", ContentType::TextPlain,
                      "Version");
  if (status != StatusCode::Success) NV_TRACE_CLEANUP(status);
  ArchiveUserArtifacts();
  ArchiveHeapProfiles();
  if (sampler.joinable()) sampler.join();
}

void EndpointDiagnosticsProvider::ArchiveLogs() {
  const std::string scratch = CacheDirectory() + "diagnostics";
  StatusCode status = File::CreateDirectory(scratch, 0700);
  if (status != StatusCode::Success) {
    NV_TRACE_CLEANUP(status);
    // A leftover snapshot of an interrupted run goes, so the next command is not affected.
    PlatformFile::RemoveTree(scratch);
    return;
  }
  std::vector<std::string> names;
  const std::string logs = LogDirectory();
  if (logs.empty() || !DiagnosticsFiles::IsDirectory(logs)) {
    NV_TRACE_CLEANUP(StatusCode::NoLogsAvailable);
  } else if ((status = DiagnosticsFiles::ListRegularFiles(logs, names)) != StatusCode::Success) {
    NV_TRACE_CLEANUP(status);
  }
  const std::string base = logs.empty() || logs.back() == '/' ? logs : logs + "/";
  std::vector<std::string> copies;
  for (const std::string& name : names) {
    if (File::Copy(base + name, scratch + "/" + name, true) == StatusCode::Success) {
      copies.push_back(name);
    }
  }
  for (const std::string& name : copies) {
    const std::string copy = scratch + "/" + name;
    NV_LOG(LogInfo, "Archiving log file %s for diagnostic command", copy.c_str());
    status = AddFile(copy, "logs/" + name, ContentType::TextPlain, kLogDescription);
    if (status != StatusCode::Success && !AddFailureText(status, "logs/" + name, kLogDescription)) {
      break;
    }
  }
  PlatformFile::RemoveTree(scratch);
}

void EndpointDiagnosticsProvider::ArchiveHeapProfiles() {
  const std::string state = StateDirectory();
  if (state.empty() || !DiagnosticsFiles::IsDirectory(state)) return;
  std::vector<std::string> names;
  const StatusCode listed = DiagnosticsFiles::ListRegularFiles(state, names);
  if (listed != StatusCode::Success) {
    NV_TRACE_CLEANUP(listed);
    return;
  }
  const std::string base = state.back() == '/' ? state : state + "/";
  for (const std::string& name : names) {
    if (name.rfind("heap_info", 0) != 0) continue;
    const std::string path = base + name;
    NV_LOG(LogInfo, "Archiving heap profiling file %s for diagnostic command", path.c_str());
    const StatusCode status = AddFile(path, name, ContentType::OctetStream, kHeapDescription);
    if (status != StatusCode::Success &&
        !AddFailureText(status, name, "jemalloc heap profiling error")) {
      return;
    }
  }
}
