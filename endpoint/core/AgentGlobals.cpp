#include "AgentGlobals.h"

#include <utility>

AgentGlobals& AgentGlobals::Instance() {
  static AgentGlobals* globals = new AgentGlobals;
  return *globals;
}

AppliedPolicyState AppliedPolicyState::Get() {
  const AgentGlobals& globals = AgentGlobals::Instance();
  ReadLocked hold(globals.appliedPolicyLock_);
  return globals.appliedPolicy_;
}

void AppliedPolicyState::Set(const AppliedPolicyState& state) {
  AppliedPolicyState copy = state;
  AgentGlobals& globals = AgentGlobals::Instance();
  WriteLocked hold(globals.appliedPolicyLock_);
  std::swap(globals.appliedPolicy_, copy);
}

void AppliedArtifactsState::Read(std::string& version, Digests& digests) const {
  ReadLocked hold(lock_);
  version = version_;
  digests = digests_;
}

void AppliedArtifactsState::Write(const std::string& version, const Digests& digests) {
  std::string newVersion = version;
  Digests newDigests = digests;
  WriteLocked hold(lock_);
  version_.swap(newVersion);
  digests_.swap(newDigests);
}

void AppliedArtifactsState::GetUser(std::string& version, Digests& digests) {
  AgentGlobals::Instance().userArtifacts_.Read(version, digests);
}

void AppliedArtifactsState::GetGlobal(std::string& version, Digests& digests) {
  AgentGlobals::Instance().globalArtifacts_.Read(version, digests);
}

void AppliedArtifactsState::SetUser(const std::string& version, const Digests& digests) {
  AgentGlobals::Instance().userArtifacts_.Write(version, digests);
}

void AppliedArtifactsState::SetGlobal(const std::string& version, const Digests& digests) {
  AgentGlobals::Instance().globalArtifacts_.Write(version, digests);
}

std::shared_ptr<const Value::Map> LockedMapPointer::Get() const {
  ReadLocked hold(lock_);
  return map_;
}

void LockedMapPointer::Set(std::shared_ptr<const Value::Map> map) {
  WriteLocked hold(lock_);
  // The old map leaves with the argument, after the lock is released.
  map_.swap(map);
}

HostIsolationFlags LockedIsolationFlags::Get() const {
  ReadLocked hold(lock_);
  return flags_;
}

void LockedIsolationFlags::Set(const HostIsolationFlags& flags) {
  WriteLocked hold(lock_);
  flags_ = flags;
}

namespace DataStreams {

void Get(int32_t kind, std::string& type, std::string& dataset, std::string& ns) {
  std::shared_ptr<const DataStreamTable> table;
  {
    const AgentGlobals& globals = AgentGlobals::Instance();
    ReadLocked hold(globals.dataStreamsLock_);
    table = globals.dataStreams_;
  }
  if (!table) return;
  if (auto it = table->type.find(kind); it != table->type.end()) type = it->second;
  if (auto it = table->dataset.find(kind); it != table->dataset.end()) dataset = it->second;
  if (auto it = table->ns.find(kind); it != table->ns.end()) ns = it->second;
}

void Publish(std::shared_ptr<const DataStreamTable> table) {
  AgentGlobals& globals = AgentGlobals::Instance();
  WriteLocked hold(globals.dataStreamsLock_);
  globals.dataStreams_.swap(table);
}

std::shared_ptr<DataStreamTable> MakeDefaultTable(const std::string& ns) {
  struct Default {
    int32_t kind;
    const char* type;
    const char* dataset;
  };
  static constexpr Default kDefaults[] = {
      {1, "logs", "endpoint.alerts"},
      {2, "logs", "endpoint.events.file"},
      {4, "logs", "endpoint.events.network"},
      {5, "logs", "endpoint.events.process"},
      {10, "metrics", "endpoint.metadata"},
      {11, "metrics", "endpoint.policy"},
      {12, "metrics", "endpoint.metrics"},
      {13, ".logs", "endpoint.diagnostic.collection"},
      {14, ".logs", "endpoint.action.responses"},
      {15, ".logs", "endpoint.heartbeat"},
  };
  auto table = std::make_shared<DataStreamTable>();
  for (const Default& entry : kDefaults) {
    table->type[entry.kind] = entry.type;
    table->dataset[entry.kind] = entry.dataset;
    table->ns[entry.kind] = ns.empty() ? "default" : ns;
  }
  return table;
}

}  // namespace DataStreams
