#include "StatusCommand.h"

#include <ctime>
#include <utility>

#include "AgentComms.h"
#include "ArtifactsUpdateCheck.h"
#include "Condition.h"
#include "Entry.h"
#include "Environment.h"
#include "KDSUtilities.h"
#include "Log.h"
#include "QA.h"
#include "StringTo.h"
#include "Value.h"
#include "VaultConfig.h"

namespace ServiceCommsFunctions {

namespace {

constexpr uint32_t kPollMs = 500;

struct Time {
  int64_t seconds = 0;
  uint64_t nanoseconds = 0;
};

Time ParseTime(const std::string& text) {
  Time t;
  if (KDSUtilities::ParseTimestamp(text, t.seconds, t.nanoseconds) != StatusCode::Success)
    return Time{};
  return t;
}

bool Later(const Time& a, const Time& b) {
  return a.seconds > b.seconds || (a.seconds == b.seconds && a.nanoseconds > b.nanoseconds);
}

const Time& LaterOf(const Time& a, const Time& b) { return Later(a, b) ? a : b; }

std::string Text(const Value::Map& map, const char* key) {
  std::string out;
  map.GetString(key, out);
  return out;
}

struct ConfigRead {
  StatusCode status = StatusCode::Undefined;
  Value::Map config;
  std::string timeText;
  Time written;
};

struct ResponseRead {
  PolicyConfig::StoredPolicyResponse stored;
  std::string stampText;
  Time stamp;
};

// One request of the policy-response hook: its settings, its clock and its outcome.
class PolicyResponseWait {
 public:
  PolicyResponseWait(const StatusSources& sources, const Value::Map& request, Value::Map& reply)
      : s_(sources), reply_(reply) {
    start_ = s_.nowSeconds();
    sinceText_ = Text(request, "since");
    since_ = ParseTime(sinceText_);
    const std::string timeout = Text(request, "timeout");
    if (string_to_s64(timeout.data(), timeout.size(), &timeout_) != StatusCode::Success)
      timeout_ = 0;
    // A longer wait would outlast the command line's own time-out.
    if (timeout_ > kMaxStatusWaitSeconds) timeout_ = kMaxStatusWaitSeconds;
    waitAgent_ = Text(request, "wait_for_agent") == "true";
    waitPolicy_ = Text(request, "wait_for_policy") == "true";
    debug_ = Text(request, "debug") == "true";
  }

  StatusCode Run() {
    reply_.SetBool("cmd_action_timeout", true);
    StatusCode status = AgentStage();
    if (status != StatusCode::Success || done_) return status;
    status = waitPolicy_ ? WaitForPolicy() : WatchTimes();
    if (status != StatusCode::Success || done_) return status;
    Evaluate();
    return StatusCode::Success;
  }

  bool TimedOut() const { return timedOut_; }

 private:
  bool WithinTime() const { return timeout_ > 0 && timeout_ >= s_.nowSeconds() - start_; }

  StatusCode Stopped() {
    NV_TRACE_SET(StatusCode::ShuttingDown);
    return StatusCode::ShuttingDown;
  }

  StatusCode AgentStage() {
    bool connected = false;
    if (!waitAgent_) {
      connected = s_.agentConnected();
    } else {
      for (;;) {
        if (s_.stopped()) return Stopped();
        connected = s_.agentConnected();
        if (!WithinTime()) {
          timedOut_ = true;
          break;
        }
        if (connected) break;
        s_.waitStop(kPollMs);
      }
    }
    reply_.SetBool("agent_connected", connected);
    if (waitAgent_ && !connected) {
      reply_.SetString("error", "agent not connected");
      timedOut_ = true;
      done_ = true;
      return StatusCode::Success;
    }
    reply_.SetU32("agent_pid", static_cast<uint32_t>(s_.agentPid()));
    return StatusCode::Success;
  }

  void ReadConfig() {
    config_ = ConfigRead{};
    std::string text;
    config_.status = s_.readConfig(text, config_.timeText);
    if (config_.status == StatusCode::Success) {
      config_.status = config_.config.ParseJson(text, false);
      if (config_.status != StatusCode::Success)
        NV_LOG(LogError, "Failed to load Zivededi config");
    }
    config_.written = ParseTime(config_.timeText);
  }

  void ReadResponse() {
    response_ = ResponseRead{};
    response_.stored = s_.storedResponse();
    Entry::GetStringAtPath(response_.stored.document, "@timestamp", response_.stampText);
    response_.stamp = ParseTime(response_.stampText);
  }

  bool ReadOk() const { return config_.status == StatusCode::Success; }
  bool ConfigNewer() const { return ReadOk() && Later(config_.written, since_); }

  void DebugLine(bool up) const {
    if (!debug_) return;
    NV_LOG(LogDebug, "Policy response: %s, config: %s, since: %s, timeout: %s",
           response_.stampText.c_str(), config_.timeText.c_str(), sinceText_.c_str(),
           up ? "true" : "false");
  }

  bool RevisionsMatch() const {
    std::string configRevision, configInputRevision, applied, appliedEndpoint;
    Entry::GetStringAtPath(config_.config, "revision", configRevision);
    Entry::GetStringAtPath(config_.config, "inputs[0].revision", configInputRevision);
    const Value::Map& status = response_.stored.document;
    Entry::GetStringAtPath(status, "Zivededi.policy.applied.version", applied);
    Entry::GetStringAtPath(status, "Zivededi.policy.applied.endpoint_policy_version",
                           appliedEndpoint);
    return configRevision == applied && configInputRevision == appliedEndpoint;
  }

  void ReadFailed() {
    reply_.SetBool("policy_received", false);
    reply_.SetString("error", std::string("Failed to read config from vault: ") +
                                  StatusCode::GetName(config_.status));
    done_ = true;
  }

  StatusCode WaitForPolicy() {
    for (;;) {
      if (s_.stopped()) return Stopped();
      ReadConfig();
      if (WithinTime()) {
        if (ConfigNewer()) break;
        s_.waitStop(kPollMs);
        continue;
      }
      timedOut_ = true;
      if (!ReadOk()) {
        ReadFailed();
        return StatusCode::Success;
      }
      if (!ConfigNewer()) {
        reply_.SetBool("policy_received", false);
        done_ = true;
        return StatusCode::Success;
      }
      break;
    }
    if (s_.stopped()) return Stopped();
    reference_ = LaterOf(config_.written, since_);
    for (;;) {
      ReadResponse();
      const bool up = !WithinTime();
      DebugLine(up);
      if (Later(response_.stamp, reference_) || up) {
        match_ = RevisionsMatch();
        if (match_ || up) {
          timedOut_ = up;
          return StatusCode::Success;
        }
      }
      s_.waitStop(kPollMs);
      if (s_.stopped()) return Stopped();
    }
  }

  StatusCode WatchTimes() {
    match_ = true;
    if (s_.stopped()) return Stopped();
    for (;;) {
      ReadConfig();
      ReadResponse();
      if (WithinTime()) {
        if (ReadOk()) {
          reference_ = LaterOf(config_.written, since_);
          DebugLine(false);
          if (Later(response_.stamp, reference_)) return StatusCode::Success;
        }
        s_.waitStop(kPollMs);
        if (s_.stopped()) return Stopped();
        continue;
      }
      timedOut_ = true;
      reference_ = ReadOk() ? LaterOf(config_.written, since_) : since_;
      DebugLine(true);
      return StatusCode::Success;
    }
  }

  void Evaluate() {
    if (!ReadOk()) {
      ReadFailed();
      return;
    }
    const bool received = Later(config_.written, since_);
    reply_.SetBool("policy_received", received);
    if (!config_.config.IsEmpty()) {
      Value::Map shown;
      shown.CopyFrom(config_.config);
      shown.SetString("@timestamp", config_.timeText);
      // The configuration carries the output and artifact credentials: only their names show.
      std::shared_ptr<Value::Map> redacted = PolicyConfig::Redact(shown);
      reply_.SetMap("policy", *redacted);
    }
    const char* mismatch =
        "endpoint did not emit a policy response matching applied config revision before "
        "timeout";
    if (!response_.stampText.empty() && Later(response_.stamp, reference_)) {
      if (!match_) {
        reply_.SetString("error", mismatch);
        return;
      }
      reply_.SetU64("policy_application_duration_ms", response_.stored.durationMs);
      reply_.SetMap("policy_response", response_.stored.document);
      reply_.SetU64("policy_reload_count", response_.stored.sameVersionCount);
      reply_.SetBool("cmd_action_timeout", false);
      return;
    }
    if (!match_) {
      reply_.SetString("error", mismatch);
    } else if (received) {
      const uint64_t spent = static_cast<uint64_t>(s_.nowSeconds() - config_.written.seconds);
      reply_.SetString("error", SpentText(spent));
    } else {
      reply_.SetString("error",
                       "endpoint did not receive a new policy nor reapply current policy before "
                       "timeout");
    }
  }

  static std::string SpentText(uint64_t seconds) {
    return "endpoint spent " + std::to_string(seconds) +
           " seconds applying policy before timeout";
  }

  const StatusSources& s_;
  Value::Map& reply_;
  int64_t start_ = 0;
  std::string sinceText_;
  Time since_;
  int64_t timeout_ = 0;
  bool waitAgent_ = false;
  bool waitPolicy_ = false;
  bool debug_ = false;
  bool timedOut_ = false;
  bool done_ = false;
  bool match_ = false;
  ConfigRead config_;
  ResponseRead response_;
  Time reference_;
};

}  // namespace

StatusSources ServiceStatusSources() {
  StatusSources s;
  s.testModeActive = [] { return QA::State.active.load(); };
  s.agentConnected = [] { return AgentComms::Comms().connected.load(); };
  s.agentPid = [] { return AgentComms::Comms().agentPid.load(); };
  s.storedResponse = [] { return PolicyConfig::GetStoredPolicyResponse(); };
  s.readConfig = [](std::string& text, std::string& time) {
    return VaultConfig::Instance().ReadConfig(text, time);
  };
  s.wakeManifestMonitor = [](int64_t& seconds, uint64_t& nanoseconds) {
    const Artifacts::CheckTime t = Artifacts::TriggerUpdateCheck();
    seconds = t.seconds;
    nanoseconds = t.nanoseconds;
  };
  s.nowSeconds = [] { return static_cast<int64_t>(::time(nullptr)); };
  s.waitStop = [](uint32_t ms) { StopEvent.Wait(ms); };
  s.stopped = [] { return StopEvent.IsStopped(); };
  return s;
}

StatusCode HandleStatusWith(const StatusSources& s, const std::string& request,
                            std::string& reply) {
  NV_LOG(LogDebug, "Handling status command");
  Value::Map document;
  document.SetString("endpoint_version", Environment::GetVersion());
  document.SetString("endpoint_commit", Environment::GetBuildCommit());
  if (request.empty() || !s.testModeActive()) {
    document.SetBool("agent_connected", s.agentConnected());
    document.SetU32("agent_pid", static_cast<uint32_t>(s.agentPid()));
    PolicyConfig::StoredPolicyResponse stored = s.storedResponse();
    document.SetMap("policy_response", stored.document);
    reply = document.ToJson();
    return StatusCode::Success;
  }
  NV_LOG(LogInfo, "QA: %s", request.c_str());
  document.SetBool("qa_response", true);
  Value::Map parsed;
  if (parsed.ParseJson(request, false) != StatusCode::Success) {
    document.SetString("error", "Failed to parse input data");
    reply = document.ToJson();
    return StatusCode::Success;
  }
  StatusCode status = StatusCode::Success;
  const std::string cmd = Text(parsed, "cmd");
  if (cmd == "policy_response") {
    PolicyResponseWait wait(s, parsed, document);
    status = wait.Run();
    NV_LOG(LogInfo, "QA: %s : timeout %d, status: %s", Text(parsed, "magic").c_str(),
           wait.TimedOut() ? 1 : 0, StatusCode::GetName(status));
  } else if (cmd == "wake_mm") {
    int64_t seconds = 0;
    uint64_t nanoseconds = 0;
    s.wakeManifestMonitor(seconds, nanoseconds);
    document.SetString("last_wake", KDSUtilities::FormatTimestamp(seconds, nanoseconds));
  } else {
    document.SetString("error", "Unknown cmd: " + cmd);
  }
  if (status != StatusCode::Success) document.SetString("error", "shutting down");
  reply = document.ToJson();
  return status;
}

StatusCode HandleStatus(const std::string& request, std::string& reply) {
  static const StatusSources* sources = new StatusSources(ServiceStatusSources());
  return HandleStatusWith(*sources, request, reply);
}

}  // namespace ServiceCommsFunctions
