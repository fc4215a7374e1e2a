#include "Logging.h"

#include <unistd.h>

#include <atomic>

#include "Condition.h"
#include "Environment.h"
#include "InstallPaths.h"
#include "LoggingFile.h"
#include "LoggingWriter.h"
#include "PolicyConfig.h"
#include "PolicyResponse.h"
#include "PolicyLogging.h"
#include "Thread.h"
#include "TraceStatus.h"
#include "Value.h"

namespace Logging {
namespace {

// Never destroyed: the termination handler may stop logging while statics go away.
struct Component {
  WaitEvent writerWake;
  Thread writer{"FileLogThread"};
  WaitEvent watcherWake;
  Thread watcher{"LoggingLimitThread"};
};

Component& GetComponent() {
  static auto* component = new Component();
  return *component;
}

std::atomic<StoredConfigLoader> storedConfigLoader{nullptr};

const char* LimitName(int over) { return over != 0 ? "over" : "not over"; }

void ApplyStoredSection() {
  const StoredConfigLoader loader = storedConfigLoader.load(std::memory_order_acquire);
  Value::Map stored;
  StatusCode status = loader != nullptr ? loader(stored) : StatusCode(StatusCode::NotFound);
  if (status != StatusCode::Success) {
    NV_TRACE_SET(status);
    return;
  }
  PolicyLogging section;
  Value::Map response;
  status = section.Read(stored, response);
  if (status != StatusCode::Success) {
    NV_TRACE_SET(status);
    return;
  }
  if (section.levels.empty()) {
    NV_TRACE_SET(StatusCode::RequestedFeatureIsNotConfigured);
    return;
  }
  std::string message;
  status = Configure(section.levels, message);
  if (status != StatusCode::Success) NV_TRACE_SET(status);
}

}  // namespace

void SetStoredConfigLoader(StoredConfigLoader loader) {
  storedConfigLoader.store(loader, std::memory_order_release);
}

StatusCode Start() {
  Component& component = GetComponent();
  component.writerWake.Reset();
  component.watcher.Reset();
  component.watcherWake.Reset();

  std::string directory = InstallLib::GetStateDirectory();
  if (!directory.empty() && directory.back() != '/') directory.push_back('/');
  directory += "log";
  SetLogDirectory(directory);

  StatusCode status = component.writer.Start(&LoggingWriter::Run, &component.writerWake);
  if (status != StatusCode::Success) {
    NV_TRACE_CLEANUP(status);
    Stop();
    return status;
  }
  status = component.watcher.Start(&DirectoryWatcherMain, &component.watcherWake);
  if (status != StatusCode::Success) {
    NV_TRACE_CLEANUP(status);
    Stop();
    return status;
  }
  SetProcessId(static_cast<int32_t>(getpid()));
  std::string message;
  Configure(LoggingConfig{{"file", "info"}}, message);
  ApplyStoredSection();
  NV_LOG(LogInfo, "Zivededi info: %s", Environment::GetVersionBanner().c_str());
  status = PolicyConfig::RegisterConfigurationCallback("logging", &OnPolicy);
  if (status != StatusCode::Success) {
    NV_TRACE_CLEANUP(status);
    Stop();
    return status;
  }
  return StatusCode::Success;
}

void Stop() {
  Component& component = GetComponent();
  component.writerWake.SignalStop();
  component.watcherWake.SignalStop();
  if (component.watcher.IsRunning()) component.watcher.Join();
  LoggingFileHandler::Queue().Shutdown(false);
  if (component.writer.IsRunning()) {
    component.writer.Join();
    component.writer.Reset();
  }
  LoggingFileHandler::Queue().Reset();
}

StatusCode OnPolicy(const std::shared_ptr<const PolicySection>& section, const ArtifactMap&,
                    Value::Map& response) {
  const auto* logging = dynamic_cast<const PolicyLogging*>(section.get());
  StatusCode status = StatusCode::UnexpectedFailure;
  std::string message;
  if (logging == nullptr) {
    NV_TRACE_SET(status);
  } else {
    status = Configure(logging->levels, message);
    if (status != StatusCode::Success) NV_TRACE_SET(status);
    if (message.empty()) status = StatusCode::UnexpectedFailure;
  }
  PolicyResponse::SetActionFromError(response, PolicyAction::ConfigureLogging, message, status);
  return StatusCode::Success;
}

intptr_t DirectoryWatcherMain(void* wakeEvent) {
  auto& wake = *static_cast<WaitEvent*>(wakeEvent);
  while (wake.Wait(kWatchPeriodMs) != WaitEvent::Stopped) {
    const int measured = CheckDirectorySize();
    const int flag = IsOverLimit() ? 1 : 0;
    if (measured == flag) continue;
    NV_LOG(LogWarning, "Log directory transitioned to %s limit from %s limit",
           LimitName(measured), LimitName(flag));
    PolicyConfig::Reapply();
  }
  return 0;
}

}  // namespace Logging
