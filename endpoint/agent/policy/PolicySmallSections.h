#pragma once

#include <cstdint>
#include <memory>

#include "PolicySection.h"
#include "UnicodeString.h"

// Sections of a few settings each. Every key is reported when missing and a missing or unusable
// value keeps the default; the readers never fail.

// Section "endUserNotification": the three pop-ups.
class PolicyEndUserNotification : public PolicySectionOf<PolicyEndUserNotification> {
 public:
  PolicyEndUserNotification() : PolicySectionOf("endUserNotification") {}
  using PolicySection::Read;
  StatusCode Read(const Value::Map& policy, Value::Map& response, const ParsedPolicy* parsed,
                  const ArtifactMap& artifacts) override;

  UnicodeString malwareMessage;
  bool malwarePopup = true;
  UnicodeString behaviorMessage;
  bool behaviorPopup = true;
  UnicodeString memoryMessage;
  bool memoryPopup = true;
};

// Section "fileCache".
class PolicyFileCache : public PolicySectionOf<PolicyFileCache> {
 public:
  PolicyFileCache() : PolicySectionOf("fileCache") {}
  using PolicySection::Read;
  StatusCode Read(const Value::Map& policy, Value::Map& response, const ParsedPolicy* parsed,
                  const ArtifactMap& artifacts) override;

  // 1 to 10000.
  uint32_t maxFileObjects = 5000;
};

// Section "impactMonitor": the noisy-process settings, from the global configuration.
class PolicyImpactMonitor : public PolicySectionOf<PolicyImpactMonitor> {
 public:
  PolicyImpactMonitor() : PolicySectionOf("impactMonitor") {}
  using PolicySection::Read;
  StatusCode Read(const Value::Map& policy, Value::Map& response, const ParsedPolicy* parsed,
                  const ArtifactMap& artifacts) override;

  uint32_t reportingWindowSeconds = 43200;
  uint32_t reportingMaxCount = 10;
  uint32_t reportingMinimumEventCount = 100;
  // Never below the reporting window.
  uint32_t trackingWindowSeconds = 86400;
  uint32_t trackingMaxCount = 1000;
};

// Section "agentComms": the orphaned-agent remediation.
class PolicyAgentComms : public PolicySectionOf<PolicyAgentComms> {
 public:
  PolicyAgentComms() : PolicySectionOf("agentComms") {}
  using PolicySection::Read;
  StatusCode Read(const Value::Map& policy, Value::Map& response, const ParsedPolicy* parsed,
                  const ArtifactMap& artifacts) override;

  uint32_t failureCountThreshold = 40;
  // Never above the threshold.
  uint32_t failureCountAfterAgentStart = 20;
  bool orphanedRemediation = false;
};

// Section "metadata": the heartbeat of serverless hosts.
class PolicyMetadata : public PolicySectionOf<PolicyMetadata> {
 public:
  PolicyMetadata() : PolicySectionOf("metadata") {}
  using PolicySection::Read;
  StatusCode Read(const Value::Map& policy, Value::Map& response, const ParsedPolicy* parsed,
                  const ArtifactMap& artifacts) override;

  bool serverless = false;
  // At least 60.
  uint32_t heartbeatIntervalSeconds = 1200;
};

// Section "utilizationLimits": the agent's CPU limit.
class PolicyUtilizationLimits : public PolicySectionOf<PolicyUtilizationLimits> {
 public:
  PolicyUtilizationLimits() : PolicySectionOf("utilizationLimits") {}
  using PolicySection::Read;
  StatusCode Read(const Value::Map& policy, Value::Map& response, const ParsedPolicy* parsed,
                  const ArtifactMap& artifacts) override;

  // 20 to 100.
  uint32_t cpuPercent = 50;
};
