#pragma once

#include <atomic>
#include <cstdint>

#include "Condition.h"
#include "Thread.h"

namespace Value {
class Map;
}

// The heartbeat of serverless deployments: once switched on by a policy it stays on, at the
// interval of the last policy that switched it on, until the component stops.
class HeartbeatThread {
 public:
  // One object per process serves the service; tests drive their own.
  HeartbeatThread() = default;
  static HeartbeatThread& Instance();

  // Switches the heartbeat on at the interval (seconds) and starts the thread when it is not
  // running; -4 when the thread cannot start.
  StatusCode Enable(uint32_t intervalSeconds);
  // Only the switch and the interval, without the thread.
  void Switch(uint32_t intervalSeconds);
  void Stop();

  // One wake at monotonic nowMs: sends when the interval has passed since the last send; true
  // when it sent.
  bool Step(uint64_t nowMs);
  bool Enabled() const { return enabled_.load(); }
  uint32_t IntervalSeconds() const { return interval_.load(); }
  // Back to the state of process start, thread stopped. For tests.
  void ResetForTests();

  static intptr_t Run(void* self);
  static constexpr uint32_t kWakeMs = 60000;

 private:
  Thread thread_{"HeartbeatThread"};
  WaitEvent event_;
  uint64_t lastSendMs_ = 0;
  std::atomic<bool> enabled_{false};
  std::atomic<uint32_t> interval_{0};
};

namespace Metadata {

// Fills the empty map with the heartbeat document; 0.
StatusCode BuildHeartbeat(Value::Map& document);

}  // namespace Metadata
