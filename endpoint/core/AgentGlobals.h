#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "Locked.h"
#include "RwLock.h"

namespace Value {
class Map;
}

// The policy in force, as the last application left it.
struct AppliedPolicyState {
  std::string policyId;
  std::string policyName;
  // "unknown", "success", "unsupported", "warning" or "failure".
  std::string responseStatus;
  std::string integrationRevision;
  std::string agentRevision;
  std::string clusterName;
  std::string clusterUuid;
  std::string licenseUuid;
  uint8_t cloud = 0;
  uint8_t billable = 0;

  // Every field of one copy comes from the same Set.
  static AppliedPolicyState Get();
  static void Set(const AppliedPolicyState& state);
};

// The artifacts last applied: a manifest version and artifact name to SHA-256 text.
class AppliedArtifactsState {
 public:
  using Digests = std::map<std::string, std::string>;

  static void GetUser(std::string& version, Digests& digests);
  static void GetGlobal(std::string& version, Digests& digests);
  static void SetUser(const std::string& version, const Digests& digests);
  static void SetGlobal(const std::string& version, const Digests& digests);

  void Read(std::string& version, Digests& digests) const;
  void Write(const std::string& version, const Digests& digests);

 private:
  std::string version_;
  Digests digests_;
  mutable RwLock lock_;
};

// Data-stream names per document kind. A published table is never changed.
struct DataStreamTable {
  std::map<int32_t, std::string> type;
  std::map<int32_t, std::string> dataset;
  std::map<int32_t, std::string> ns;
};

namespace DataStreams {

// Each output whose map holds the kind is replaced; the others keep what they held. Without a
// table nothing is written.
void Get(int32_t kind, std::string& type, std::string& dataset, std::string& ns);
void Publish(std::shared_ptr<const DataStreamTable> table);
// The kinds and names the output configuration starts from.
std::shared_ptr<DataStreamTable> MakeDefaultTable(const std::string& ns);

}  // namespace DataStreams

// What host isolation publishes: whether its configuration is in effect, whether that
// configuration asks for isolation, and whether the host is isolated now.
struct HostIsolationFlags {
  bool configurationInEffect = false;
  bool configurationIsolates = true;
  bool isolated = false;
};

class LockedIsolationFlags {
 public:
  HostIsolationFlags Get() const;
  void Set(const HostIsolationFlags& flags);

 private:
  HostIsolationFlags flags_;
  mutable RwLock lock_;
};

// A published map that is never changed; a new one replaces it.
class LockedMapPointer {
 public:
  std::shared_ptr<const Value::Map> Get() const;
  void Set(std::shared_ptr<const Value::Map> map);

 private:
  std::shared_ptr<const Value::Map> map_;
  mutable RwLock lock_;
};

// The process-wide facts about the agent and its host. Filled again at every start from the
// policy, the host and the environment; nothing here is stored.
class AgentGlobals {
 public:
  // Never destroyed, so threads still running at exit keep reading valid members.
  static AgentGlobals& Instance();

  // The service's own process, as its start recorded it: the process id of log records, and
  // the monotonic milliseconds its CPU figures are measured from.
  LockedNumber AgentPid;
  LockedNumber AgentStartMs;

  // Identities, from the policy.
  LockedString ManagementAgentId;
  LockedString HostId;
  LockedString AgentId;
  // Host facts, from the host collection.
  LockedString HostName;
  LockedString Fqdn;
  LockedString Domain;
  LockedStringList IpAddresses;
  LockedStringList MacAddresses;
  LockedString OsVersion;
  LockedString OsFull;
  LockedString OsVariant;
  LockedString OsFamily;
  LockedString OsKernel;

  // Policy flags the document envelope follows.
  LockedFlag FqdnEnabled;
  LockedFlag ExtendedHostInformation;
  // The "Custom." fields the policy adds to every document; read through DocumentEnrichment,
  // which gives an empty map while none is published.
  LockedMapPointer CustomDocumentFields;

  // Artifacts and snapshots.
  LockedString ArtifactReleaseChannel;
  LockedString GlobalManifestType;
  LockedString GlobalArtifactsSnapshot;
  LockedString TargetSnapshot;
  LockedFlag SnapshotDateKnown;
  LockedTime SnapshotDate;

  // Whether the events policy asks for session data (a metadata capability).
  LockedFlag SessionData;

  // Event capture mode text, such as "kprobe(auto)".
  LockedString CaptureMode;
  LockedFlag InKubernetes;

  LockedIsolationFlags HostIsolation;
  // Whether the kernel can isolate the host; false until the support probe has run.
  LockedFlag HostIsolationSupported;

 private:
  friend struct AppliedPolicyState;
  friend class AppliedArtifactsState;
  friend void DataStreams::Get(int32_t, std::string&, std::string&, std::string&);
  friend void DataStreams::Publish(std::shared_ptr<const DataStreamTable>);

  AgentGlobals() = default;

  AppliedPolicyState appliedPolicy_;
  mutable RwLock appliedPolicyLock_;
  AppliedArtifactsState userArtifacts_;
  AppliedArtifactsState globalArtifacts_;
  std::shared_ptr<const DataStreamTable> dataStreams_;
  mutable RwLock dataStreamsLock_;
};
