#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "StatusCode.h"

#include "Value.h"

class PolicySection;

// A component's configure step for one policy section: the section's reader after its Read,
// the policy document and the policy response.
using ConfigurationCallback = StatusCode (*)(PolicySection* section, const Value::Map& policy,
                                             Value::Map& response);

namespace PolicyConfig {

// InvalidParameter for an empty name, NotFound for a name without a section reader,
// AlreadyExists when another callback holds the name. Registering the same callback again
// succeeds, so a component can be started again.
StatusCode RegisterConfigurationCallback(const std::string& section,
                                         ConfigurationCallback callback);

// Reads every section with a callback, in registration order, and calls its callback. The
// policy is kept for Reapply.
StatusCode ApplyParsedPolicy(const Value::Map& policy, Value::Map& response);

// Applies the current policy again into `response`: NotFound before a first policy was
// applied, TheMessageIsIgnored at once when called from a configure step of the application
// that runs on this thread, or when `wait` is false and another application holds the lock.
StatusCode ReapplyCurrentPolicy(Value::Map& response, bool wait);

// The waiting form of ReapplyCurrentPolicy with the result dropped.
void Reapply();

// Keeps a deep copy of the policy status document and counts the stores in a row whose
// "Zivededi.policy.applied.version" did not change.
void StorePolicyResponse(const Value::Map& document, uint64_t durationMs);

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
