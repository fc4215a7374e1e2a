#include "PolicySection.h"

#include "Value.h"

std::shared_ptr<Value::Map> PolicySection::EndpointStatus() const {
  if (!appliedPolicy_) return nullptr;
  auto status = std::make_shared<Value::Map>();
  Value::Map policy;
  Value::Map copy;
  copy.CopyFrom(*appliedPolicy_);
  status->GetOrAddMap("policy", policy);
  policy.SetMap("applied", copy);
  return status;
}
