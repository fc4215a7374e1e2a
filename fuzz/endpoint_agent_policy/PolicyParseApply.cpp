// A signed policy of any content is parsed and applied to a full registry: the application
// ends, and its response always reports the 23 actions.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "Certificates.h"
#include "PolicyConfig.h"
#include "PolicyTestSupport.h"
#include "Value.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = [] {
    // Every TLS object refreshes the system roots: none, so an input is not a trust store read.
    Certificates::SetRootSources({{}, {}});
    PolicyTestSupport::UseQuickHooks();
    PolicyHooks hooks = PolicyConfig::GetHooks();
    hooks.timings.userDownloadPauseMs = 0;
    PolicyConfig::SetHooks(hooks);
    PolicyTestSupport::FillEmptySlots();
    return true;
  }();
  (void)ready;
  if (size > 65536) return 0;
  Value::Map policy;
  if (policy.ParseJsonBytes(reinterpret_cast<const char*>(data), size, false) !=
      StatusCode::Success) {
    return 0;
  }
  if (PolicyTestSupport::Sign(policy) != StatusCode::Success) return 0;
  PolicyConfig::ApplyInitialConfig(policy, nullptr);
  Value::Map document;
  PolicyConfig::CopyPolicy(document);
  Value::Map applied;
  size_t actions = 0;
  if (document.GetAtPath("Zivededi.policy.applied", applied) != StatusCode::Success ||
      applied.GetVectorSize("actions", actions) != StatusCode::Success || actions != 23) {
    abort();
  }
  return 0;
}
