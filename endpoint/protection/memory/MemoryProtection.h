#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "Mutex.h"
#include "StatusCode.h"

class PolicyMemoryProtection;
class PolicySection;
namespace Value {
class Map;
}

// What the last configuration of "memoryProtection" asked for; all off until the first one.
// The lock guards the plain members; the three triggers are read without it.
struct MemoryProtectionSettings {
  Mutex lock;
  bool configured = false;
  bool diagnosticScan = false;
  bool productionScan = false;
  bool productionPrevention = false;
  bool collectSample = false;
  std::atomic<bool> scanOnNetworkEvent{false};
  std::atomic<bool> forkScan{false};
  std::atomic<bool> sharedDirtyScan{false};
  // Shared, never changed once published: each alert takes a deep copy.
  std::shared_ptr<Value::Map> zivededi;

  // Tests: back to the state before the first configuration.
  void Reset();
};

namespace MemoryProtection {

// One memory threat setting of a policy variant.
struct ThreatSetting {
  bool enabled = false;
  bool prevent = false;
};

const char* Name();
MemoryProtectionSettings& Settings();

// Registers the configuration callback and starts scanning; a failure leaves nothing running.
StatusCode Start();
StatusCode Stop();

// Copies the section's settings (none: trace only) and words the messages of the two memory
// threat items that the section reader marked successful. Always 0.
StatusCode Configure(const PolicyMemoryProtection* section, Value::Map& response);
StatusCode OnPolicy(const std::shared_ptr<const PolicySection>& section, Value::Map& response);

// The success message of a memory threat item, from the variant's memory scan setting and its
// second memory threat setting.
std::string PolicyStatusText(const ThreatSetting& scan, const ThreatSetting& second);

// The text at a dotted path such as "a.b[2].c"; out is set only on success.
StatusCode GetValueAtPath(const Value::Map& map, const char* path, std::string& out);

}  // namespace MemoryProtection
