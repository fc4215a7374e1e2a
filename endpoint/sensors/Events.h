#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Locked.h"
#include "Mutex.h"
#include "RwLock.h"
#include "StatusCode.h"
#include "Watcher.h"

class PolicyEvents;
class PolicySection;

namespace Value {
class Map;
}

// The outcome of one source in a configuration, by capture-flag bit.
struct SourceStatus {
  int32_t status = 0;
  bool enabled = false;
  bool configurationChanged = false;
};
using SourceStatusSet = std::array<SourceStatus, 26>;

// The component "events": kernel capture on the loop of the event sources, configured from the
// policy section "events".
namespace Events {

struct State {
  Mutex Lock;
  CaptureMode requestedMode = CaptureMode::Invalid;
  bool disableFdKprobes = false;
  std::atomic<bool> running{false};
  uint32_t activeFlags = 0xe;
  uint32_t sendMask = 0xe;
  bool emitDiagnosticFields = false;
  bool logUserTrustedApiEvents = false;
};
State& GetState();

// The settings of the section that the options record does not hold.
// EnableCaps and the diagnostic switch live with the event document sender, the uniqueness
// rules in UniqueLimits, the masks and the capture state with the enrichment thread.
struct Settings {
  RwLock CaptureEnvVarsLock;
  std::vector<std::string> CaptureEnvVars;
  LockedString CaptureModeText;
};
Settings& GetSettings();

StatusCode Start();
StatusCode Stop();
StatusCode Configure(const PolicyEvents* record, Value::Map& response);

// The mode a capture-mode text selects: exact names, anything else is auto.
CaptureMode SelectMode(const std::string& text);
// Step of Configure under the state lock: stops the watchers, creates and starts the new ones.
void ResetWatchers(uint32_t requested, CaptureMode mode, bool disableFdKprobes,
                   SourceStatusSet& statuses);
// The policy response message of one source.
std::string SourceMessage(const std::string& source, bool requested, const SourceStatus& entry);
void ReportSource(Value::Map& response, const std::string& source, int32_t action, bool requested,
                  const SourceStatus& entry);

// For tests: which queue probes and which watcher kinds ResetWatchers uses.
struct WatcherFactory {
  bool (*canOpenPlexon)(uint32_t requested);
  bool (*canOpenBypass)(uint32_t requested);
  std::shared_ptr<Watcher> (*makePlexon)();
  std::shared_ptr<Watcher> (*makeBpf)();
  std::shared_ptr<Watcher> (*makePerfGroup)();
};
void SetWatcherFactory(const WatcherFactory* factory);

}  // namespace Events
