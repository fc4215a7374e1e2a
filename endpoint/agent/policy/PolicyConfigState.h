#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "Condition.h"
#include "Mutex.h"
#include "ParsedPolicy.h"
#include "PolicyConfig.h"
#include "RwLock.h"
#include "Thread.h"
#include "Value.h"

// The policy core's process-wide state; only the policy core's own files see it.
struct PolicyConfigState {
  Mutex registryMutex;
  ConfigureCallback callbacks[PolicyConfig::kComponentCount] = {};

  // Held by every application from before the parse to after the status document is stored,
  // and by Policy::Stop.
  Mutex applyMutex;
  bool applyLockHeld = false;
  std::atomic<int32_t> applicationState{kPolicyNotApplied};
  std::atomic<uint64_t> unitReference{0};

  RwLock statusLock;
  Value::Map storedResponse;
  std::string lastVersion;
  uint64_t sameVersionCount = 0;
  uint64_t durationMs = 0;

  ParsedPolicy parsed;
  std::atomic<bool> shuttingDown{false};
  WaitEvent agentWait;
  WaitEvent downloadCancel;
  std::atomic<bool> recentGlobalCheck{false};
  std::atomic<bool> globalArtifactsUpToDate{false};
  // Read and cleared by the staged artifacts rollout.
  std::atomic<bool> policyApplicationFailed{false};
  std::atomic<bool> reapplyRequest{false};
  std::atomic<bool> agentDisconnect{false};
  WaitEvent reloadWait;
  Thread reloadThread{"PolicyReloadThread"};

  // Outlive one application; written by the applying thread only.
  bool firstApplication = true;
  bool artifactsSeenComplete = false;
};

namespace PolicyConfig {

PolicyConfigState& State();


// The application proper; the caller holds the apply lock. `statusResult` receives the
// finished policy response.
StatusCode ApplyPolicy(Value::Map& statusResult, bool initial, const PolicyHooks& hooks);

}  // namespace PolicyConfig
