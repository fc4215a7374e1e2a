#include "Metadata.h"

#include <unistd.h>

#include <atomic>
#include <string>

#include "AgentGlobals.h"
#include "Cron.h"
#include "HeartbeatThread.h"
#include "KDS.h"
#include "KDSEvent.h"
#include "KDSUtilities.h"
#include "Log.h"
#include "MetadataThread.h"
#include "PerformanceMonitor.h"
#include "PlatformTime.h"
#include "PolicyConfig.h"
#include "PolicySmallSections.h"
#include "SystemImpactTable.h"
#include "SystemInfo.h"
#include "Thread.h"
#include "TraceStatus.h"
#include "Value.h"

namespace Metadata {

namespace {

constexpr DocumentKind kMetadataKind = 10;
constexpr uint64_t kDayMs = 86400000;

// Touched only by the roll-over job and the component's start.
std::atomic<uint64_t> lastRolloverMs{0};

Thread& MetadataThreadObject() {
  static Thread thread("MetadataThread");
  return thread;
}

void AddAppliedPolicy(Value::Map& zivededi) {
  const AppliedPolicyState applied = AppliedPolicyState::Get();
  Value::Map policy, block;
  StatusCode status = zivededi.GetOrAddMap("policy", policy);
  if (status == StatusCode::Success) status = policy.GetOrAddMap("applied", block);
  const std::pair<const char*, const std::string*> texts[] = {
      {"id", &applied.policyId},
      {"name", &applied.policyName},
      {"version", &applied.agentRevision},
      {"endpoint_policy_version", &applied.integrationRevision},
      {"status", &applied.responseStatus},
  };
  for (const auto& [key, text] : texts) {
    if (status != StatusCode::Success) break;
    status = block.SetString(key, *text);
  }
  if (status != StatusCode::Success) NV_TRACE_SET(status);
}

}  // namespace

const char* GetName() { return "metadata"; }

bool RolloverAt(uint64_t nowMs) {
  if (nowMs - lastRolloverMs.load() < kDayMs) return false;
  lastRolloverMs.store(nowMs);
  SystemImpact::Table::Instance().RollDay();
  return true;
}

void RolloverMetrics(void*) { RolloverAt(PlatformTime::GetMonotonicMs()); }

int32_t Start() {
  MetadataThread::ResetEvent();
  lastRolloverMs.store(0);
  SystemImpact::Table::Instance().Clear();
  AgentGlobals& globals = AgentGlobals::Instance();
  globals.AgentPid.Set(static_cast<int64_t>(getpid()));
  globals.AgentStartMs.Set(static_cast<int64_t>(PlatformTime::GetMonotonicMs()));
  // The thread's first pass then reports only real changes.
  SystemInfo::CollectHost();
  PerformanceMonitor::Instance().Start();

  Thread& thread = MetadataThreadObject();
  thread.Reset();
  StatusCode status = thread.Start(&MetadataThread::Run, nullptr);
  if (status != StatusCode::Success) {
    NV_LOG(LogError, "Failed to start metadata thread (%s)", StatusCode::GetName(status));
    Stop();
    return status.value;
  }
  Cron::Create();
  Cron* cron = Cron::Get();
  if (cron == nullptr || cron->AddJob(&RolloverMetrics, nullptr, 1) != StatusCode::Success) {
    NV_LOG(LogError, "Failed to register metrics rollover job");
    Stop();
    return StatusCode::InvalidState;
  }
  status = PolicyConfig::RegisterConfigurationCallback(GetName(), &Configure);
  if (status != StatusCode::Success) {
    Stop();
    return status.value;
  }
  return StatusCode::Success;
}

void Stop() {
  if (Cron* cron = Cron::Get(); cron != nullptr) cron->RemoveJob(&RolloverMetrics);
  MetadataThread::SignalStop();
  Thread& thread = MetadataThreadObject();
  if (thread.IsRunning()) thread.Join();
  HeartbeatThread::Instance().Stop();
  PerformanceMonitor::Instance().Shutdown();
}

StatusCode Configure(const std::shared_ptr<const PolicySection>& section, const ArtifactMap&,
                     Value::Map&) {
  const auto* settings = dynamic_cast<const PolicyMetadata*>(section.get());
  if (settings == nullptr) NV_RETURN_TRACED(StatusCode::InvalidParameter);
  if (!settings->serverless) return StatusCode::Success;
  return HeartbeatThread::Instance().Enable(settings->heartbeatIntervalSeconds);
}

void RequestOffScheduleSend(bool policyChanged) { MetadataThread::Request(policyChanged); }

void AddCapabilities(Value::Map& zivededi) {
  const AgentGlobals& globals = AgentGlobals::Instance();
  StatusCode status = zivededi.AddVector("capabilities");
  if (status != StatusCode::Success) {
    NV_TRACE_SET(status);
    return;
  }
  for (const char* always : {"kill_process", "suspend_process", "running_processes", "get_file",
                             "upload_file", "execute", "scan"}) {
    status = zivededi.AppendString("capabilities", always);
    if (status != StatusCode::Success) NV_TRACE_SET(status);
  }
  std::vector<std::string> more;
  if (globals.HostIsolationSupported.Get() && globals.HostIsolation.Get().configurationInEffect)
    more.emplace_back("isolation");
  if (globals.SessionData.Get()) more.emplace_back("session_data");
  if (std::string mode = globals.CaptureMode.Get(); !mode.empty()) more.push_back(std::move(mode));
  if (globals.InKubernetes.Get()) more.emplace_back("kubernetes");
  for (const std::string& text : more) {
    status = zivededi.AppendString("capabilities", text);
    if (status != StatusCode::Success) NV_TRACE_SET(status);
  }
}

void BuildMetadataDocument(Value::Map& document) {
  StatusCode status = KDS::WriteStampedEnvelope(document, kMetadataKind);
  if (status != StatusCode::Success) NV_TRACE_CLEANUP(status);
  Value::Map zivededi;
  status = document.GetOrAddMap("Zivededi", zivededi);
  if (status != StatusCode::Success) {
    NV_TRACE_CLEANUP(status);
    return;
  }
  AddAppliedPolicy(zivededi);
  KDS::WriteEndpointState(document);
  AddCapabilities(zivededi);
  status = zivededi.SetString("status", "enrolled");
  if (status != StatusCode::Success) NV_TRACE_SET(status);
}

}  // namespace Metadata
