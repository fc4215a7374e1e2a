#include "Trust.h"

#include <utility>

#include "RwLock.h"

namespace Trust {

namespace {

RwLock trustLock;
std::shared_ptr<const Matcher>& Installed() {
  static auto* matcher = new std::shared_ptr<const Matcher>();
  return *matcher;
}

}  // namespace

void SetMatcher(std::shared_ptr<const Matcher> matcher) {
  {
    WriteLocked locked(trustLock);
    Installed().swap(matcher);
  }
  // The replaced matcher goes here, outside the lock.
}

bool HasEntries() {
  ReadLocked locked(trustLock);
  const auto& matcher = Installed();
  return matcher != nullptr && matcher->HasEntries();
}

bool IsTrusted(const Value::Map& document) {
  ReadLocked locked(trustLock);
  const auto& matcher = Installed();
  return matcher != nullptr && matcher->IsTrusted(document);
}

}  // namespace Trust
