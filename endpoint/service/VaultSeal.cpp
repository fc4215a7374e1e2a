#include "TraceStatus.h"
#include "VaultConfig.h"

namespace {
constexpr const char* kSealConfigKey = "config";
}

StatusCode VaultConfig::SealConfig(const std::string& state, bool restoreAfterTimeout) {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  if (CheckSealTimeout()) NV_RETURN_TRACED(StatusCode::ReadOnly);
  PrepareWrite();
  std::string previous;
  std::string time;
  bool present = false;
  Store().HasKey(kSealConfigKey, present);
  if (present && Store().ReadKey(kSealConfigKey, previous, time) != StatusCode::Success) {
    NV_LOG(LogError, "Failed to save config before sealing");
    previous.clear();
  }
  if (previous.empty()) previous = DefaultConfig();
  const StatusCode status = Store().WriteKey(kSealConfigKey, state);
  if (status != StatusCode::Success) {
    NV_LOG(LogError, "Failed to write config to vault");
    NV_RETURN_TRACED(status);
  }
  seal_.sealed = true;
  seal_.restored = false;
  seal_.armed = false;
  seal_.startAtDisconnect = restoreAfterTimeout;
  seal_.saved = std::move(previous);
  return StatusCode::Success;
}

bool VaultConfig::CheckSealTimeout() {
  if (!seal_.sealed) return false;
  if (!seal_.armed || SealNow() < seal_.deadline) return true;
  PrepareWrite();
  const StatusCode status = Store().WriteKey(kSealConfigKey, seal_.saved);
  if (status == StatusCode::InvalidState) {
    NV_LOG(LogError,
           "Zivededi config seal timeout, unable to restore saved config: vault unavailable");
    return true;
  }
  if (status != StatusCode::Success) {
    NV_LOG(LogError, "Zivededi config seal timeout, unable to restore saved config");
    return true;
  }
  const std::chrono::nanoseconds timeout = seal_.timeout;
  seal_ = Seal{};
  seal_.timeout = timeout;
  seal_.restored = true;
  NV_LOG(LogWarning, "Zivededi config seal timeout, restoring previous config.");
  return false;
}

void VaultConfig::StartSealDeadline() {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  if (!CheckSealTimeout() || !seal_.startAtDisconnect || seal_.armed) return;
  seal_.armed = true;
  seal_.deadline = SealNow() + seal_.timeout;
}

std::chrono::steady_clock::time_point VaultConfig::SealNow() const {
  return sealClock_ ? sealClock_() : std::chrono::steady_clock::now();
}

void VaultConfig::SetSealClock(std::function<std::chrono::steady_clock::time_point()> clock) {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  sealClock_ = std::move(clock);
}

bool VaultConfig::TakeSealRestored() {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  const bool restored = seal_.restored;
  seal_.restored = false;
  return restored;
}

void VaultConfig::SetSealTimeout(std::chrono::nanoseconds timeout) {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  seal_.timeout = timeout;
}
