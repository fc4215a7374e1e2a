#pragma once

#include <memory>
#include <string>

#include "ArtifactMap.h"
#include "StatusCode.h"

class ParsedPolicy;

namespace Value {
class Map;
}

// The reader of one section of the policy: it turns the policy document into the settings of
// one component and records its outcome in the policy response. The reader is at the same time
// the component's configuration record; a component receives its own Copy.
class PolicySection {
 public:
  explicit PolicySection(std::string name) : name_(std::move(name)) {}
  virtual ~PolicySection() = default;
  PolicySection& operator=(const PolicySection&) = delete;

  const std::string& Name() const { return name_; }
  // `parsed` holds the readers read before this one (null when read on its own); `artifacts`
  // is the artifact map of the application.
  virtual StatusCode Read(const Value::Map& policy, Value::Map& response,
                          const ParsedPolicy* parsed, const ArtifactMap& artifacts) = 0;
  StatusCode Read(const Value::Map& policy, Value::Map& response) {
    static const ArtifactMap kNoArtifacts;
    return Read(policy, response, nullptr, kNoArtifacts);
  }
  // A member-wise copy of the concrete reader; the copy shares AppliedPolicy.
  virtual std::shared_ptr<PolicySection> Copy() const = 0;

  // After a successful Read: "Zivededi.policy.applied" with the identity of the policy being
  // applied, one document for all readers of that application.
  const std::shared_ptr<const Value::Map>& AppliedPolicy() const { return appliedPolicy_; }
  void SetAppliedPolicy(std::shared_ptr<const Value::Map> applied) {
    appliedPolicy_ = std::move(applied);
  }
  // A deep copy of the applied identity's "Zivededi" object, which alerts carry; null without.
  std::shared_ptr<Value::Map> AppliedEndpointCopy() const;

 protected:
  PolicySection(const PolicySection&) = default;

 private:
  const std::string name_;
  std::shared_ptr<const Value::Map> appliedPolicy_;
};

// The copy of a concrete reader, for every reader class.
template <class Derived>
class PolicySectionOf : public PolicySection {
 public:
  using PolicySection::PolicySection;
  std::shared_ptr<PolicySection> Copy() const override {
    return std::make_shared<Derived>(static_cast<const Derived&>(*this));
  }
};

// A section whose reader reads no key yet: its component receives the name alone.
class PolicyNamedSection : public PolicySectionOf<PolicyNamedSection> {
 public:
  explicit PolicyNamedSection(std::string name) : PolicySectionOf(std::move(name)) {}
  using PolicySection::Read;
  StatusCode Read(const Value::Map&, Value::Map&, const ParsedPolicy*,
                  const ArtifactMap&) override {
    return StatusCode::Success;
  }
};
