#include "LoggingConfig.h"

#include "AgentGlobals.h"

#include <atomic>
#include <cstdio>
#include <vector>

#include "AgentGlobals.h"
#include "GenericUtils.h"
#include "LogHandlers.h"
#include "LoggingFile.h"
#include "Mutex.h"
#include "RwLock.h"
#include "TraceStatus.h"

namespace Logging {
namespace {

struct NamedHandler {
  const char* name;
  LogHandler handler;
};

constexpr NamedHandler kHandlers[] = {
    {"stdout", &StdoutHandler},
    {"stderr", &StderrHandler},
    {"syslog", &SyslogHandler},
    {"file", &LoggingFileHandler::Write},
};

// Never destroyed: the handlers may be changed while static destructors run.
struct State {
  Mutex configurationMutex;
  LoggingConfig applied;
  PlainMutex directoryMutex;
  std::string directory;
};

State& GetState() {
  static auto* state = new State();
  return *state;
}

std::atomic<uint8_t> overLimit{0};
std::atomic<int32_t> fileLevel{-1};

std::string Lowered(const std::string& text) {
  std::string lowered;
  GenericUtils::ToLowerCopy(text, lowered);
  return lowered;
}

}  // namespace

StatusCode GetHandler(const std::string& name, LogHandler& handler) {
  if (handler != nullptr) NV_RETURN_TRACED(StatusCode::InvalidParameter);
  const std::string lowered = Lowered(name);
  for (const NamedHandler& entry : kHandlers) {
    if (lowered == entry.name) {
      handler = entry.handler;
      return StatusCode::Success;
    }
  }
  return StatusCode::InvalidParameter;
}

StatusCode ParseLevel(const std::string& text, int32_t& level) {
  const std::string lowered = Lowered(text);
  for (int32_t candidate = 0; candidate < kLogLevelCount; ++candidate) {
    if (lowered == Log::LevelName(candidate)) {
      level = candidate;
      return StatusCode::Success;
    }
  }
  return StatusCode::InvalidParameter;
}

StatusCode Configure(const LoggingConfig& configuration, std::string& message) {
  message.clear();
  LoggingConfig copy;
  for (const auto& [name, level] : configuration) copy[Lowered(name)] = Lowered(level);

  StatusCode result = StatusCode::Success;
  const int measured = CheckDirectorySize();
  if (measured == 1 && copy.erase("file") != 0) {
    message = "Disabled file logging because maximum limit was reached";
    result = StatusCode::FeatureIsDisabled;
    NV_TRACE_SET(result);
  }
  overLimit.store(static_cast<uint8_t>(measured), std::memory_order_release);

  struct Resolved {
    LogHandler handler;
    int32_t level;
  };
  std::vector<Resolved> resolved;
  resolved.reserve(copy.size());
  for (const auto& [name, levelText] : copy) {
    Resolved entry{nullptr, 0};
    StatusCode status = GetHandler(name, entry.handler);
    if (status != StatusCode::Success) {
      NV_LOG(LogDebug, "%s is not a valid log handler.", name.c_str());
    } else if ((status = ParseLevel(levelText, entry.level)) != StatusCode::Success) {
      NV_LOG(LogDebug, "%s is not a valid log level.", levelText.c_str());
    }
    if (status != StatusCode::Success) {
      NV_TRACE_RETURN(status);
      if (message.empty()) message = "Failed to configure logging";
      return status;
    }
    resolved.push_back(entry);
  }

  State& state = GetState();
  {
    ScopedLock locked(state.configurationMutex);
    int32_t newFileLevel = -1;
    for (const Resolved& entry : resolved) {
      for (int32_t level = 0; level <= entry.level; ++level) Log::AddHandler(level, entry.handler);
      for (int32_t level = entry.level + 1; level < kLogLevelCount; ++level) {
        Log::RemoveHandler(level, entry.handler);
      }
      if (entry.handler == &LoggingFileHandler::Write) newFileLevel = entry.level;
    }
    for (const auto& [name, levelText] : state.applied) {
      if (copy.count(name) != 0) continue;
      LogHandler handler = nullptr;
      if (GetHandler(name, handler) != StatusCode::Success) continue;
      for (int32_t level = 0; level < kLogLevelCount; ++level) Log::RemoveHandler(level, handler);
    }
    state.applied = std::move(copy);
    fileLevel.store(newFileLevel, std::memory_order_release);
  }
  if (message.empty()) message = "Successfully configured logging";
  return result;
}

void ConfigureFromCommandLine(const std::string& destination, const std::string& levelText) {
  if (destination.empty()) return;
  LogHandler handler = nullptr;
  StatusCode status = GetHandler(destination, handler);
  if (status != StatusCode::Success) {
    fprintf(stderr, "Error: Invalid log destination: %s\n", destination.c_str());
    fflush(stderr);
    NV_TRACE_RETURN(status);
    return;
  }
  int32_t level = 0;
  status = ParseLevel(levelText, level);
  if (status != StatusCode::Success) {
    fprintf(stderr, "Error: Invalid log level:  %s\n", levelText.c_str());
    fflush(stderr);
    NV_TRACE_RETURN(status);
    return;
  }
  std::string message;
  status = Configure(LoggingConfig{{destination, levelText}}, message);
  if (status != StatusCode::Success) NV_TRACE_SET(status);
}

LoggingConfig GetAppliedConfig() {
  State& state = GetState();
  ScopedLock locked(state.configurationMutex);
  return state.applied;
}

int32_t GetFileLevel() { return fileLevel.load(std::memory_order_acquire); }

bool IsOverLimit() { return overLimit.load(std::memory_order_acquire) != 0; }

void SetLogDirectory(const std::string& directory) {
  State& state = GetState();
  ScopedLock locked(state.directoryMutex);
  state.directory = directory;
}

std::string GetLogDirectory() {
  State& state = GetState();
  ScopedLock locked(state.directoryMutex);
  return state.directory;
}

void SetProcessId(int32_t processId) { AgentGlobals::Instance().AgentPid.Set(processId); }

int32_t GetProcessId() { return static_cast<int32_t>(AgentGlobals::Instance().AgentPid.Get()); }

}  // namespace Logging
