#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "PolicyHooks.h"
#include "StatusCode.h"
#include "Value.h"

class ParsedPolicy;
class PolicySection;

// A component's configure step: its own copy of its section reader (empty when the copy
// failed), the artifacts of the application and the policy response to record into.
using ConfigureCallback = StatusCode (*)(const std::shared_ptr<const PolicySection>& section,
                                         const ArtifactMap& artifacts, Value::Map& response);

// Application states the agent channel reports.
enum PolicyApplicationState : int32_t {
  kPolicyNotApplied = 0,
  kPolicyApplying = 1,
  kPolicyApplied = 2,
  kPolicyFailed = 3,
  kPolicyShutDown = 5,
};

namespace PolicyConfig {

// The component names in configure order; sections are read in the reverse order.
constexpr int kComponentCount = 18;
extern const char* const kComponentOrder[kComponentCount];

// InvalidParameter for an empty name or no callback, NotFound for a name outside the order,
// AlreadyExists when the slot holds another callback; the same one again succeeds.
StatusCode RegisterConfigurationCallback(const std::string& section, ConfigureCallback callback);

// Loads the stored configuration through the hook and applies it. `unitReference` (or null)
// is the agent channel's reference of that configuration.
StatusCode ApplyConfigFromVault(const uint64_t* unitReference);
// Applies a configuration whose first input carries a verified signature; any other is refused
// with InitialPolicyApplicationFailed and changes nothing.
StatusCode ApplyInitialConfig(const Value::Map& configuration, const uint64_t* unitReference);

// Parses the current policy document again and applies it; `statusDocument` receives the
// stored status document on success. TheMessageIsIgnored at once when the lock is busy and
// `tryOnly` is set, or when called from a configure step of the application on this thread;
// InvalidState before any policy was parsed.
StatusCode ReapplyCurrentPolicy(Value::Map& statusDocument, bool tryOnly);
// The waiting form with the result dropped.
void Reapply();

// Whether the first input carries a "signed" part whose non-empty signature verifies with the
// channel's key, or without one with the key its own signed data names.
bool GetSignedInputs(const Value::Map& configuration);

// Fills `parsed` (reset by the caller) from `policy`. InvalidConfiguration when a required
// item is missing; the parse never refuses a policy.
StatusCode Parse(ParsedPolicy& parsed, const Value::Map& policy);
// The five flags, in the order artifacts-update, malware-lookup, reputation-lookup,
// sample-collection, staged-artifacts-rollout; an empty list allows all.
StatusCode ParseCloudFeatures(Value::Map& response, const std::string& list,
                              std::atomic<bool> (&flags)[5]);
StatusCode TrimTrailingSlashes(std::string& url);

// Puts the global configuration artifact under "global" of a working copy of the policy and
// applies its dynamic entries that match this agent. Always 0.
StatusCode MergeGlobalConfiguration(Value::Map& document);
void ApplyGlobalConfigurationEntries(Value::Map& document);

// The policy core's parsed policy (read it under its lock).
ParsedPolicy& GetParsedPolicy();
// A copy of the policy document being applied or applied last, taken under the parsed policy's
// lock; for configure steps whose section has no reader of its own.
StatusCode CopyPolicyDocument(Value::Map& out);

// Held by every application and by the manifest monitor around a global download and install.
// TheMessageIsIgnored when the lock is busy and `tryOnly` is set, or when this thread applies a
// policy already. On success the caller releases it with ReleaseApplyLock.
StatusCode AcquireApplyLock(bool tryOnly);
void ReleaseApplyLock();

// Whether the last manifest check found the installed global artifacts current; the set
// returns the previous value.
bool SetGlobalArtifactsUpToDate(bool upToDate);
bool GlobalArtifactsUpToDate();

int32_t GetApplicationState();
// Whether an application failed while a manifest other than "stable" was in force; cleared.
bool TakePolicyApplicationFailed();
void SetApplicationState(int32_t state);
uint64_t GetUnitReference();

// Reload triggers: a waiting re-application (with a wake-up) and the agent-disconnect flag.
void RequestReapply();
void SetAgentDisconnected(bool disconnected);

// Keeps a deep copy of the policy status document and counts the stores in a row whose
// "Zivededi.policy.applied.version" did not change.
void StorePolicyResponse(const Value::Map& document, uint64_t durationMs);
void CopyPolicy(Value::Map& out);

struct StoredPolicyResponse {
  Value::Map document;
  std::string lastVersion;
  uint64_t sameVersionCount = 0;
  uint64_t durationMs = 0;
};
StoredPolicyResponse GetStoredPolicyResponse();

// Whether a setting of that name holds a secret: ASCII case is ignored, and "routekey" is the
// one name with "key" in it that is not.
bool IsSecretKey(const std::string& key);

// A copy of the document in which everything under a secret key, a whole sub-document or list
// included, is the text "<REDACTED>"; the document itself is not changed.
std::shared_ptr<Value::Map> Redact(const Value::Map& document);

}  // namespace PolicyConfig
