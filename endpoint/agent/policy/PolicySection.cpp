#include "PolicySection.h"

#include "Value.h"

std::shared_ptr<Value::Map> PolicySection::AppliedEndpointCopy() const {
  Value::Map endpoint;
  if (!appliedPolicy_ || appliedPolicy_->GetMap("Zivededi", endpoint) != StatusCode::Success) {
    return nullptr;
  }
  auto copy = std::make_shared<Value::Map>();
  copy->CopyFrom(endpoint);
  return copy;
}
