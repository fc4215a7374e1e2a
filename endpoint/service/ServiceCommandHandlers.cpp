#include "ServiceCommandHandlers.h"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <utility>

#include "ArtifactSourceConfig.h"
#include "ArtifactsUpdateCheck.h"
#include "EndpointCore.h"
#include "EndpointDiagnosticsProvider.h"
#include "InitSystem.h"
#include "Log.h"
#include "ReplaceFile.h"
#include "ServiceComms.h"
#include "Metadata.h"
#include "OutputState.h"
#include "ProxySettings.h"
#include "Value.h"

namespace ServiceCommsFunctions {

StatusCode HandleStop(const std::string& request, std::string&) {
  Value::Map payload;
  const StatusCode parsed = payload.ParseJson(request, false);
  if (parsed != StatusCode::Success) NV_TRACE_SET(parsed);
  bool uninstall = false;
  StatusCode read = parsed == StatusCode::Success ? payload.GetBool("uninstall", uninstall)
                                                   : StatusCode(StatusCode::NotFound);
  if (read != StatusCode::Success) {
    NV_TRACE_SET(read);
    uninstall = false;
  }
  if (Services::DetectServiceMethod() == InstallLib::Openrc) {
    if (uninstall) UninstallStopRequested.store(1);
    return StatusCode::Success;
  }
  if (parsed != StatusCode::Success) {
    NV_LOG(LogInfo, "Invalid stop command input parameters");
    return parsed;
  }
  if (read != StatusCode::Success) {
    NV_LOG(LogInfo, "Invalid stop command input parameters");
    return read;
  }
  if (uninstall) UninstallStopRequested.store(1);
  // After the reply: once the stop is under way the client would get no answer.
  ServiceComms::AfterReply([] {
    EndpointCore::RequestShutdown();
    NV_LOG(LogInfo, "Initiated Shutdown");
  });
  return StatusCode::Success;
}

StatusCode HandleHealthCheck(const std::string& request, std::string& reply) {
  std::string version = request;
  version.resize(4, '\0');
  reply.clear();
  const uint32_t value = static_cast<uint8_t>(version[0]) |
                         static_cast<uint32_t>(static_cast<uint8_t>(version[1])) << 8 |
                         static_cast<uint32_t>(static_cast<uint8_t>(version[2])) << 16 |
                         static_cast<uint32_t>(static_cast<uint8_t>(version[3])) << 24;
  if (value != 1) {
    // The request's own bytes, bounded by its length, not by a terminating zero.
    const std::string text(request.data(), strnlen(request.data(), std::min<size_t>(
                                                                       request.size(), 64)));
    NV_LOG(LogError, "Unknown version of health check command: %s", text.c_str());
    NV_TRACE_SET(StatusCode::InvalidVersion);
    return StatusCode::InvalidVersion;
  }
  return StatusCode::Success;
}

StatusCode WriteMetrics(const std::function<void(Value::Map&)>& build, const std::string& path) {
  Value::Map document;
  build(document);
  if (document.IsEmpty()) {
    NV_TRACE_SET(StatusCode::NotFound);
    return StatusCode::NotFound;
  }
  const StatusCode status = ServiceFiles::ReplaceFile(path, document.ToJson(), 0600);
  if (status != StatusCode::Success) NV_TRACE_SET(status);
  return status;
}

StatusCode HandleWriteMetrics(const std::string&, std::string&) {
  return WriteMetrics(&Metadata::AddDocumentMetrics, ServiceComms::GetMetricsFilePath().string());
}

StatusCode HandleSendMetadata(const std::string&, std::string&) {
  Metadata::RequestOffScheduleSend(false);
  return StatusCode::Success;
}

StatusCode HandleTestOutput(const std::string&, std::string& reply) {
  NV_LOG(LogInfo, "Canceling output backoff due to 'test output' command");
  Comms::State().backoff.Cancel();
  NV_LOG(LogInfo, "Canceling hubrik backoff due to 'test output' command");
  PolicyConfig::SetHubrikBackoff(PolicyConfig::HubrikBackoff{});
  Artifacts::TriggerUpdateCheck();
  reply = ProxySettings::Instance().ToJson();
  return StatusCode::Success;
}

namespace {
std::mutex diagnosticsSleepLock;
std::function<void(uint32_t)> diagnosticsSleep;
}  // namespace

void SetDiagnosticsSleep(std::function<void(uint32_t seconds)> sleep) {
  const std::lock_guard<std::mutex> hold(diagnosticsSleepLock);
  diagnosticsSleep = std::move(sleep);
}

StatusCode HandleDiagnostics(const std::string& request, std::string& reply) {
  std::string path;
  const uint8_t option = request.empty() ? 0 : static_cast<uint8_t>(request[0]);
  ArchiveDiagnosticsProvider provider;
  {
    const std::lock_guard<std::mutex> hold(diagnosticsSleepLock);
    if (diagnosticsSleep) {
      EndpointDiagnosticsProvider::Seams seams;
      seams.sleep = diagnosticsSleep;
      provider.SetSeams(std::move(seams));
    }
  }
  const StatusCode status = provider.CreateArchive(path, option != 0);
  if (status != StatusCode::Success) {
    NV_TRACE_SET(status);
    NV_LOG(LogError, "Unable to generate diagnostics archive file");
    return status;
  }
  reply = path;
  std::printf("Diagnostics archive file written to %s\n", path.c_str());
  std::fflush(stdout);
  return StatusCode::Success;
}

}  // namespace ServiceCommsFunctions
