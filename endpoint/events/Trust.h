#pragma once

#include <memory>

namespace Value {
class Map;
}

// The trusted-application lists as the process cache and the enrichment see them. The owner of
// the lists (the policy's trust-list reader) installs a matcher; until then no list has
// entries and nothing is trusted. Every question is asked under the trust lock (read), the
// installation under it for writing.
namespace Trust {

class Matcher {
 public:
  virtual ~Matcher() = default;
  // True when the user or the global trusted-application list holds entries.
  virtual bool HasEntries() const = 0;
  // True when the user, or else the global, list matches the process document.
  virtual bool IsTrusted(const Value::Map& document) const = 0;
};

// nullptr restores the empty default.
void SetMatcher(std::shared_ptr<const Matcher> matcher);

bool HasEntries();
bool IsTrusted(const Value::Map& document);

}  // namespace Trust
