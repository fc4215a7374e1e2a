#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "Log.h"
#include "StatusCode.h"

// Handler name to level name, for example {"file": "info"}.
using LoggingConfig = std::map<std::string, std::string>;

namespace Logging {

// A log directory at or above this size suspends file logging.
constexpr uint64_t kDirectoryLimit = 209715200;

// Replaces the whole configuration: every handler named serves its level and all more severe
// ones, every handler left out stops. The message is always set.
StatusCode Configure(const LoggingConfig& configuration, std::string& message);
// "stdout", "stderr", "syslog" or "file" in any case; handler must be null on entry.
StatusCode GetHandler(const std::string& name, LogHandler& handler);
// A level name in any case to its number.
StatusCode ParseLevel(const std::string& text, int32_t& level);
// --log and --log-level of a command; an empty destination does nothing.
void ConfigureFromCommandLine(const std::string& destination, const std::string& levelText);

// The configuration in force, names and levels lower-cased.
LoggingConfig GetAppliedConfig();
// The level up to which "file" serves in the configuration in force; -1 when it serves none.
int32_t GetFileLevel();

// 1 when the log directory is over its limit after an attempt to clean it, else 0.
int CheckDirectorySize();
// As measured by the last Configure.
bool IsOverLimit();

void SetLogDirectory(const std::string& directory);
std::string GetLogDirectory();

// The agent's process id for the log records; 0 until the logging component starts.
void SetProcessId(int32_t processId);
int32_t GetProcessId();

}  // namespace Logging
