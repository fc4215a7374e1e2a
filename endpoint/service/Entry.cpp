#include "ServiceEntry.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <exception>

#include "AgentCommsHost.h"
#include "ArtifactManager.h"
#include "EndpointHealth.h"
#include "HealthTelemetryPort.h"
#include "ArtifactsUpdateCheck.h"
#include "Buffer.h"
#include "ComponentTable.h"
#include "Cron.h"
#include "DescendantHooks.h"
#include "DocumentVolumeMonitor.h"
#include "EndpointCore.h"
#include "Environment.h"
#include "ErrorHandling.h"
#include "File.h"
#include "FilterListLoad.h"
#include "HostIsolation.h"
#include "HostPaths.h"
#include "InitSystem.h"
#include "InstallChecks.h"
#include "InstallPaths.h"
#include "KDSUtilities.h"
#include "KeptHostId.h"
#include "Log.h"
#include "LogRepeats.h"
#include "Logging.h"
#include "Policy.h"
#include "PolicyConfig.h"
#include "PlatformTime.h"
#include "QA.h"
#include "RawQuery.h"
#include "Value.h"
#include "VaultConfig.h"
#include "ServiceComms.h"
#include "MemoryDump.h"
#include "MemoryStatsCronJob.h"
#include "MetadataThread.h"
#include "MainPosix.h"
#include "ServiceCommandHandlers.h"
#include "StatusCommand.h"
#include "Unique.h"
#include "UserGroupCache.h"
#include "Version.h"

namespace Entry {

namespace {

void ExitSteps(PluginRegistry& registry) {
  if (Cron* cron = Cron::Get(); cron != nullptr) {
    cron->RemoveJob(&UserGroupCacheCronJob::Run);
    cron->RemoveJob(&CheckClockJump);
    cron->RemoveJob(&MemoryStatsCronJob::Run);
    MemoryStatsCronJob::DumpIfActive();
    Cron::Delete();
  }
  EndpointCore::Shutdown(registry);
}

StatusCode LoadComponents(PluginRegistry& registry, size_t from, size_t to) {
  const auto& components = ComponentTable::Components();
  for (size_t i = from; i < to; ++i) {
    const Component& c = components[i];
    const StatusCode status = EndpointCore::LoadPlugin(registry, c.name, c.start, c.stop);
    if (status != StatusCode::Success) return status;
  }
  return StatusCode::Success;
}

// The handlers of the local command channel that exist so far, in registration order.
struct CommandHandler {
  uint8_t command;
  ServiceComms::Handler handler;
  bool critical;
};

StatusCode RegisterCommandHandlers() {
  const CommandHandler handlers[] = {
      {ServiceComms::StopService, &ServiceCommsFunctions::HandleStop, true},
      {ServiceComms::MemoryDump, &ServiceCommsFunctions::HandleMemoryDump, true},
      {ServiceComms::SendMetadata, &ServiceCommsFunctions::HandleSendMetadata, true},
      {ServiceComms::HealthCheck, &ServiceCommsFunctions::HandleHealthCheck, true},
      {ServiceComms::Diagnostics, &ServiceCommsFunctions::HandleDiagnostics, false},
      {ServiceComms::WriteMetrics, &ServiceCommsFunctions::HandleWriteMetrics, false},
      {ServiceComms::TestOutput, &ServiceCommsFunctions::HandleTestOutput, false},
      {ServiceComms::Status, &ServiceCommsFunctions::HandleStatus, false},
  };
  for (const CommandHandler& h : handlers) {
    if (ServiceComms::RegisterHandler(h.command, h.handler) == StatusCode::Success) continue;
    if (h.critical) {
      NV_LOG(LogError, "Failed to register critical ServiceComms handler: %u", h.command);
      NV_TRACE_SET(StatusCode::ServiceCommsCallbackRegistrationFailed);
      return StatusCode::ServiceCommsCallbackRegistrationFailed;
    }
    NV_LOG(LogError, "Failed to register ServiceComms handler: %u", h.command);
  }
  return StatusCode::Success;
}

// One trial per process, shared with the metadata thread. Tests of the whole service name the
// variable so that no trial touches the host's BPF file system.
void RunIsolationTrial() {
  HostIsolation::ComputeSupported([] {
    return PolicyConfig::RunsInKubernetes() || getenv("NORVANE_ENDPOINT_NO_ISOLATION") != nullptr;
  });
}

StatusCode StartService(PluginRegistry& registry) {
  // A call site that repeats on a busy host (thousands of lines a second) is counted instead of
  // flooding the console and the log file. A start and every policy application write a burst
  // of policy action lines from one site, and a few applications can follow within seconds (a
  // response action such as isolation applies the policy again), so the limit sits well above
  // those bursts.
  Log::SetRepeatLimit(200, 5);
  if (geteuid() != 0) {
    NV_LOG(LogError, "This program must be run with administrator privileges");
    NV_TRACE_SET(StatusCode::NotPermitted);
    return StatusCode::NotPermitted;
  }
  // Before anything else touches the installation: safe folders, and one service at a time.
  StatusCode checked = InstallChecks::SecureFolders();
  if (checked == StatusCode::Success) checked = InstallChecks::TakeInstanceLock();
  if (checked != StatusCode::Success) {
    NV_TRACE_SET(checked);
    return checked;
  }
  // From here a stop has a deadline, even while the first policy application runs on this thread.
  checked = EndpointCore::ArmHardShutdown(&Policy::CancelForStop);
  if (checked != StatusCode::Success) {
    NV_TRACE_SET(checked);
    return checked;
  }
  // Named in the log of every run: the install and uninstall steps depend on it.
  Services::DetectServiceMethod();
  // Documents of this run sort after those of the previous one, even after a clock step back.
  Unique::SetStartStampFile(InstallLib::GetStateDirectory() + "unique-id-stamp");
  // Where nothing of the host tells it apart, the document log and quarantine keys hang on it.
  KeptHostId::SetPath(InstallLib::GetStateDirectory() + "host-id");

  Value::Map config;
  if (VaultConfig::Instance().LoadEndpointConfig(config) != StatusCode::Success) {
    NV_LOG(LogError, "Failed to load/parse endpoint config from vault");
  }
  QA::LoadExpectedCredentialDigest();
  PolicyHooks hooks;
  AgentCommsHost::FillPolicyHooks(hooks);
  hooks.stateDirectory = [] { return InstallLib::GetStateDirectory(); };
  hooks.serviceStopping = [] { return StopEvent.IsStopped(); };
  auto artifacts = std::make_shared<ArtifactManager>();
  ConnectArtifactManager(*artifacts);
  EndpointHealth::Settings health;
  health.qaUrl = [] { return QA::State.TelemetryUrl(); };
  health.qaCertificate = [] { return QA::State.TelemetryTlsCertificate(); };
  EndpointHealth::Configure(std::move(health));
  hooks.artifacts = artifacts;
  DocumentVolumeMonitor::Global().SetRolloutCounter(
      [rollout = artifacts->rollout](bool diagnostic, bool sent) {
        rollout->counters.Add(diagnostic, sent);
      });
  Artifacts::SetUpdateCheckHook([artifacts] {
    const ArtifactManager::CheckTime last = artifacts->TriggerUpdateCheck();
    return Artifacts::CheckTime{last.seconds, last.nanoseconds};
  });
  PolicyConfig::SetHooks(std::move(hooks));
  // Lists compile from the first policy on; descendant values reach the process cache once the
  // events component has started.
  FilterLib::InstallFilterListLoader();
  RawQuery::SetDescendantListHook(&FilterLib::AddDescendantFilter);
  Logging::SetStoredConfigLoader(
      [](Value::Map& document) { return VaultConfig::Instance().LoadEndpointConfig(document); });

  srand(static_cast<unsigned>(getpid()) + static_cast<unsigned>(time(nullptr)));

  StatusCode status = Cron::Create();
  if (status == StatusCode::Success) status = Cron::Get()->Start();
  if (status != StatusCode::Success) {
    NV_TRACE_SET(status);
    return status;
  }
  Cron* cron = Cron::Get();
  status = cron->AddJob(&UserGroupCacheCronJob::Run, nullptr, 600);
  UserGroupCacheCronJob::Run(nullptr);
  if (status != StatusCode::Success) {
    NV_TRACE_SET(status);
    return status;
  }
  cron->AddJob(&CheckClockJump, nullptr, 1);
  MemoryStatsCronJob::SetDumpPrefix(InstallLib::GetStateDirectory() + "heap_info");
  cron->AddJob(&MemoryStatsCronJob::Run, &HeapProfilingToggleRequested,
               MemoryStatsCronJob::kPeriodSeconds);

  std::set_terminate(&ErrorHandling::OnTerminate);

  MetadataThread::SetIsolationTrial(&RunIsolationTrial);
  status = LoadComponents(registry, 0, ComponentTable::kBeforeCommandHandlers);
  if (status != StatusCode::Success) return status;
  status = RegisterCommandHandlers();
  if (status != StatusCode::Success) return status;
  status = LoadComponents(registry, ComponentTable::kBeforeCommandHandlers, ComponentTable::kCount);
  if (status != StatusCode::Success) return status;
  // Before any policy: the isolation configure pass reads it.
  RunIsolationTrial();
  // The agent may hand over a configuration at once: every component has to be there for it.
  status = AgentCommsHost::StartChannel();
  if (status != StatusCode::Success) return status;

  status = PolicyConfig::ApplyConfigFromVault(nullptr);
  if (status != StatusCode::Success) {
    NV_LOG(LogInfo, "Failed to apply initial policy from on disk configuration (%s)",
           StatusCode::GetName(status));
    // The components wait for their configure steps: without a policy none of them runs.
    if (PolicyConfig::GetApplicationState() == kPolicyNotApplied) {
      NV_LOG(LogInfo, "No policy applied yet: nothing is captured or sent until the management "
                      "agent delivers a configuration");
    }
  }
  NV_LOG(LogInfo, "Starting Zivededi main execution");
  const uint32_t waitMs = EndpointCore::Timings().mainWaitMs;
  while (!StopEvent.IsStopped()) StopEvent.Wait(waitMs);
  // The exit steps shut the core down, on this way out as on every failing one.
  return StatusCode::Success;
}

}  // namespace

void ConnectArtifactManager(ArtifactManager& manager) {
  manager.rollout->SetHealthPort(std::make_shared<HealthTelemetryPort>(manager.rollout));
  manager.qaMode = [] { return QA::State.active.load(); };
}

StatusCode RunService() {
  PluginRegistry registry;
  const StatusCode status = StartService(registry);
  ExitSteps(registry);
  return status;
}

namespace {
std::atomic<int64_t> gPreviousClockReading{0};
}  // namespace

void CheckClockJump(void*) {
  timespec wall {};
  if (PlatformTime::GetRealTime(wall) != StatusCode::Success) return;
  const int64_t now = wall.tv_sec;
  const int64_t previous = gPreviousClockReading.exchange(now);
  if (previous == 0) return;
  if (previous > now) {
    NV_LOG(LogWarning, "The system clock went backwards (previous time=%s, now=%s)",
           KDSUtilities::FormatTimestamp(previous, 0).c_str(),
           KDSUtilities::FormatTimestamp(now, 0).c_str());
  } else if (previous + 5 < now) {
    NV_LOG(LogDebug,
           "The system clock advanced more than 5 seconds in an expected 1 second window "
           "(previous time=%s, now=%s)",
           KDSUtilities::FormatTimestamp(previous, 0).c_str(),
           KDSUtilities::FormatTimestamp(now, 0).c_str());
  }
}

void GetAgentPackageVersion() {
  const std::string firstDirectory = HostPaths::Get("/opt/Norvane/Agent/");
  std::string link = firstDirectory + "norvane-agent";
  std::string base = firstDirectory;
  struct stat info {};
  if (lstat(link.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) {
    base = HostPaths::Get("/usr/share/norvane-agent/bin/");
    link = base + "norvane-agent";
    if (lstat(link.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) return;
  }
  char target[4096];
  const ssize_t length = readlink(link.c_str(), target, sizeof target - 1);
  if (length <= 0) return;
  target[length] = '\0';
  // A relative target is relative to the directory of the link itself.
  const std::string executable = target[0] == '/' ? HostPaths::Get(target) : base + target;
  if (stat(executable.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
    NV_TRACE_SET(StatusCode::InvalidFile);
    return;
  }
  const std::string versionFile =
      executable.substr(0, executable.find_last_of('/') + 1) + "package.version";
  Buffer buffer;
  const StatusCode status = File::ReadFileRaw(versionFile, buffer, 256);
  if (status != StatusCode::Success) {
    NV_TRACE_SET(status);
    return;
  }
  std::string text(reinterpret_cast<const char*>(buffer.GetData()), buffer.GetSize());
  const char* const kBlank = " \t\r\n\f\v";
  const size_t first = text.find_first_not_of(kBlank);
  text = first == std::string::npos ? "" : text.substr(first, text.find_last_not_of(kBlank) - first + 1);
  if (text.size() > 128) {
    NV_TRACE_SET(StatusCode::TooBig);
    return;
  }
  if (text.find("+build") == std::string::npos) return;
  Version own;
  Version agent;
  if (Version::Parse(Environment::GetVersion(), own) != StatusCode::Success ||
      Version::Parse(text, agent) != StatusCode::Success) {
    NV_TRACE_SET(StatusCode::InvalidValue);
    return;
  }
  if (own.major == agent.major && own.minor == agent.minor &&
      static_cast<uint64_t>(agent.patch) + 1 == own.patch) {
    Environment::SetVersion(text);
  }
}

}  // namespace Entry

namespace UserGroupCacheCronJob {

void Run(void*) { UserGroupCache::Refresh(); }

}  // namespace UserGroupCacheCronJob
