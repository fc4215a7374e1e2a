#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "Locked.h"
#include "PolicySection.h"
#include "UniqueEventRule.h"

// Section "events": which kernel events are captured and sent, and how they are hashed,
// aggregated and deduplicated. Keys under inputs[0].policy.linux.; a missing key keeps the
// default below.
class PolicyEvents : public PolicySectionOf<PolicyEvents> {
 public:
  PolicyEvents() : PolicySectionOf("events") {}

  using PolicySection::Read;
  StatusCode Read(const Value::Map& policy, Value::Map& response, const ParsedPolicy* parsed,
                  const ArtifactMap& artifacts) override;

  bool fileCapture = false, fileSend = false;
  bool networkCapture = false, networkSend = false;
  bool processCapture = false, processSend = false;
  bool fileHashing = false;
  uint64_t fileHashLimitMb = 0;
  bool excludeLocalNetworkEvents = false;
  bool captureCommandLine = false;
  bool deduplicateNetworkEvents = true;
  uint64_t deduplicateBelowBytes = 1048576;
  bool ancestryInAllEvents = false;
  bool aggregateProcess = true;
  bool aggregateNetwork = true;
  bool md5 = false, sha1 = false, sha256 = true;
  bool emitDiagnosticFields = false;
  bool logUserTrustedApiEvents = false;
  std::string captureMode = "auto";
  bool disableFdKprobes = false;
  bool enableCaps = false;
  bool sessionData = false;
  bool ttyIo = false;
  bool memfd = false;
  uint64_t ttyMaxKbPerEvent = 512, ttyMaxKbPerProcess = 512, ttyMaxIntervalSeconds = 30;
  std::vector<std::string> captureEnvVars;
  uint32_t processAncestryLength = 5;
  // "unique" of the global "events" object, malformed rules left out.
  std::vector<UniqueEventRule> uniqueRules;

  // Whether process events are sent: every read exchanges it with processSend, and a shutdown
  // waits for sent events while it is set.
  static std::atomic<bool>& ProcessEventsSent();
  // At most five distinct names of 1 to 64 characters from a comma list; a text without a
  // comma is one name.
  static void ReadEnvVarList(const std::string& text, std::vector<std::string>& names);
  // The three terminal-output limits under "advanced.tty_io", shared with the diz section.
  static void ReadTtyIoLimits(const Value::Map& policy, Value::Map& response, uint64_t& perEvent,
                              uint64_t& perProcess, uint64_t& intervalSeconds);
  // Whether session data is collected; every read sets it, the metadata document reports it.
  static LockedFlag& SessionDataEnabled();
};
