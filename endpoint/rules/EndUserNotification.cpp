#include "EndUserNotification.h"

#include <signal.h>
#include <syslog.h>

#include <atomic>
#include <filesystem>
#include <map>

#include "Condition.h"
#include "GenericUtils.h"
#include "Log.h"
#include "Mutex.h"
#include "PlatformProcesses.h"
#include "PolicyConfig.h"
#include "PolicyResponse.h"
#include "PolicySmallSections.h"
#include "Thread.h"
#include "TraceStatus.h"
#include "Unicode.h"
#include "Value.h"

namespace {

constexpr int kReplacementLimit = 10;

class SystemLog : public SyslogSink {
 public:
  void Write(const std::string& message) override {
    syslog(LOG_DAEMON | LOG_NOTICE, "%s", message.c_str());
  }
};

struct ProcessRecord {
  Mutex mutex;
  int32_t state = 0;  // 1: finished
};

struct State {
  PlainMutex lock;
  EndUserNotificationConfig config;
  bool configured = false;
  std::atomic<bool> stop{false};
  WaitEvent wake;
  std::shared_ptr<Thread> thread;
  std::map<int32_t, std::shared_ptr<ProcessRecord>> processes;
  Mutex sinkMutex;
  std::shared_ptr<SyslogSink> sink;
};
State& GetState() {
  static auto* state = new State();
  return *state;
}

std::shared_ptr<SyslogSink> Sink() {
  State& state = GetState();
  ScopedLock locked(state.sinkMutex);
  if (!state.sink) state.sink = std::make_shared<SystemLog>();
  return state.sink;
}

// Valid UTF-8, each undecodable byte as U+FFFD, with ASCII control characters as \xNN.
UnicodeString Printable(const UnicodeString& text) {
  static const char kHex[] = "0123456789abcdef";
  size_t length = 0;
  const char* utf8 = text.GetUtf8(true, &length);
  const auto* bytes = reinterpret_cast<const uint8_t*>(utf8 != nullptr ? utf8 : "");
  if (utf8 == nullptr) length = 0;
  std::string out;
  for (size_t i = 0; i < length;) {
    const size_t sequence = unicode_utf8_sequence_length(bytes + i, length - i);
    if (sequence == 0) {
      out += "\xef\xbf\xbd";
      ++i;
      continue;
    }
    const uint8_t byte = bytes[i];
    if (sequence == 1 && (byte < 0x20 || byte == 0x7f)) {
      out += "\\x";
      out += kHex[byte >> 4];
      out += kHex[byte & 0xf];
    } else {
      out.append(reinterpret_cast<const char*>(bytes + i), sequence);
    }
    i += sequence;
  }
  return UnicodeString(out);
}

void ReplaceAll(UnicodeString& message, const char* placeholder, const UnicodeString& value) {
  const UnicodeString needle(placeholder);
  const size_t length = needle.GetLength();
  for (int i = 0; i < kReplacementLimit; ++i) {
    const int64_t at = message.FindIgnoreCase(needle);
    if (at < 0) return;
    message.Replace(static_cast<size_t>(at), length, value);
  }
}

const char* ActionWord(int32_t action) {
  switch (action) {
    case EndUserNotification::Prevented: return "prevented";
    case EndUserNotification::Isolated: return "isolated";
    case EndUserNotification::Released: return "released";
    default: return "detected";
  }
}

// Without its section the feature stays unconfigured, as Configure records.
StatusCode NotificationPolicyCallback(const std::shared_ptr<const PolicySection>& section, const ArtifactMap&,
                          Value::Map& response) {
  const auto* popups = dynamic_cast<const PolicyEndUserNotification*>(section.get());
  if (popups == nullptr) return EndUserNotification::Configure(nullptr, response);
  const EndUserNotificationConfig config = EndUserNotificationConfig::From(*popups);
  return EndUserNotification::Configure(&config, response);
}

intptr_t MaintainProcessMap(void*) {
  State& state = GetState();
  while (!state.stop.load()) {
    {
      ScopedLock locked(state.lock);
      for (auto it = state.processes.begin(); it != state.processes.end();) {
        int32_t processState = 0;
        {
          ScopedLock recordLocked(it->second->mutex);
          processState = it->second->state;
        }
        it = processState == 1 ? state.processes.erase(it) : std::next(it);
      }
    }
    state.wake.Wait(1000);
  }
  return 0;
}

}  // namespace

EndUserNotificationConfig EndUserNotificationConfig::From(
    const PolicyEndUserNotification& section) {
  EndUserNotificationConfig config;
  config.malwareEnabled = section.malwarePopup;
  config.malwareMessage = section.malwareMessage;
  config.behaviorEnabled = section.behaviorPopup;
  config.behaviorMessage = section.behaviorMessage;
  config.memoryEnabled = section.memoryPopup;
  config.memoryMessage = section.memoryMessage;
  return config;
}

namespace EndUserNotification {

void SetSink(std::shared_ptr<SyslogSink> sink) {
  State& state = GetState();
  ScopedLock locked(state.sinkMutex);
  state.sink = std::move(sink);
}

StatusCode Configure(const EndUserNotificationConfig* section, Value::Map& response) {
  State& state = GetState();
  if (section == nullptr) {
    NV_TRACE_CLEANUP(StatusCode::InvalidConfiguration);
    PolicyResponse::SetActionStatus(response, PolicyAction::ConfigureUserNotification,
                                    "Failed to configure user notification",
                                    PolicyResponseStatus::Warning);
    ScopedLock locked(state.lock);
    state.configured = false;
    return StatusCode::Success;
  }
  {
    ScopedLock locked(state.lock);
    state.config.malwareEnabled = section->malwareEnabled;
    state.config.malwareMessage = section->malwareMessage;
    state.config.behaviorEnabled = section->behaviorEnabled;
    state.config.behaviorMessage = section->behaviorMessage;
    state.config.memoryEnabled = section->memoryEnabled;
    state.config.memoryMessage = section->memoryMessage;
    state.configured = true;
  }
  PolicyResponse::SetActionStatus(response, PolicyAction::ConfigureUserNotification,
                                  "Successfully configured user notification",
                                  PolicyResponseStatus::Success);
  return StatusCode::Success;
}

StatusCode Show(const Request& request) {
  State& state = GetState();
  EndUserNotificationConfig config;
  {
    ScopedLock locked(state.lock);
    if (!state.configured) NV_RETURN_TRACED(StatusCode::RequestedFeatureIsNotConfigured);
    config.malwareEnabled = state.config.malwareEnabled;
    config.malwareMessage = state.config.malwareMessage;
    config.behaviorEnabled = state.config.behaviorEnabled;
    config.behaviorMessage = state.config.behaviorMessage;
    config.memoryEnabled = state.config.memoryEnabled;
    config.memoryMessage = state.config.memoryMessage;
  }
  UnicodeString message;
  switch (request.kind) {
    case Malware:
      if (!config.malwareEnabled) NV_RETURN_TRACED(StatusCode::FeatureIsDisabled);
      message = config.malwareMessage;
      break;
    case Behavior:
      if (!config.behaviorEnabled) NV_RETURN_TRACED(StatusCode::FeatureIsDisabled);
      message = config.behaviorMessage;
      break;
    case MemoryThreat:
      if (!config.memoryEnabled) NV_RETURN_TRACED(StatusCode::FeatureIsDisabled);
      message = config.memoryMessage;
      break;
    case HostIsolation:
      message = request.action == Isolated
                    ? UnicodeString("Your computer has been isolated from the network due to a "
                                    "potential security issue. Please contact your System "
                                    "Administrator.")
                    : UnicodeString("Your computer's network access has been restored. Please "
                                    "contact your System Administrator for details.");
      break;
    default:
      NV_LOG(LogError, "%d is not a valid alert type", request.kind);
      NV_RETURN_TRACED(StatusCode::InvalidParameter);
  }
  if (message.IsEmpty()) {
    message.Format("%s %s %s", "Norvane Security", "{action}",
                   request.ruleName.IsEmpty() ? "{filename}" : "{rule}");
  }
  if (!request.filePath.empty()) {
    std::filesystem::path name;
    GenericUtils::GetFileName(request.filePath, name);
    const std::string shown = name.empty() ? request.filePath : name.string();
    ReplaceAll(message, "{filename}", Printable(UnicodeString(shown)));
  }
  ReplaceAll(message, "{action}", UnicodeString(ActionWord(request.action)));
  if (!request.ruleName.IsEmpty()) ReplaceAll(message, "{rule}", Printable(request.ruleName));

  const char* utf8 = message.GetUtf8(true);
  const std::string line = utf8 != nullptr ? utf8 : "";
  Sink()->Write(line);
  NV_LOG(LogInfo, "Wrote syslog message: %s", line.c_str());
  return StatusCode::Success;
}

StatusCode Start() {
  State& state = GetState();
  if (IsRunning()) Stop();
  StatusCode status = StatusCode::Success;
  {
    ScopedLock locked(state.lock);
    state.stop.store(false);
    state.wake.Reset();
    state.thread = std::make_shared<Thread>("MaintainProcessMap");
    status = state.thread->Start(&MaintainProcessMap, nullptr);
  }
  if (status == StatusCode::Success) {
    status = PolicyConfig::RegisterConfigurationCallback("endUserNotification", &NotificationPolicyCallback);
  }
  if (status != StatusCode::Success) {
    NV_TRACE_CLEANUP(status);
    Stop();
    return status;
  }
  return StatusCode::Success;
}

void Stop() {
  State& state = GetState();
  std::shared_ptr<Thread> thread;
  {
    ScopedLock locked(state.lock);
    state.stop.store(true);
    state.wake.SignalStop();
    state.configured = false;
    thread = state.thread;
  }
  if (thread && thread->IsRunning()) thread->Join();
  ScopedLock locked(state.lock);
  for (const auto& [pid, record] : state.processes) {
    ScopedLock recordLocked(record->mutex);
    if (record->state != 1) {
      PlatformProcesses::SignalProcess(pid, SIGTERM, 0);
      NV_LOG(LogDebug, "killed usernotification PID %i", pid);
    }
  }
  state.processes.clear();
  state.thread.reset();
}

bool IsRunning() {
  State& state = GetState();
  ScopedLock locked(state.lock);
  return state.thread && state.thread->IsRunning();
}

}  // namespace EndUserNotification
