#pragma once

#include <string>

#include "StatusCode.h"

namespace Value {
class Map;
}

// The reader of one section of the policy: it turns the policy document into the settings of
// one component and records its outcome in the policy response.
class PolicySection {
 public:
  explicit PolicySection(std::string name) : name_(std::move(name)) {}
  virtual ~PolicySection() = default;
  PolicySection(const PolicySection&) = delete;
  PolicySection& operator=(const PolicySection&) = delete;

  const std::string& Name() const { return name_; }
  virtual StatusCode Read(const Value::Map& policy, Value::Map& response) = 0;

 private:
  const std::string name_;
};
