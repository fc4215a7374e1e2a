#include "PolicyArtifactLists.h"

#include <set>

#include "AgentGlobals.h"
#include "ChangeRegistry.h"
#include "EventFilterList.h"
#include "Exceptionlist.h"
#include "Hash.h"
#include "Log.h"
#include "Trust.h"
#include "Value.h"

namespace PolicyConfig {
namespace {

constexpr const char* kUserExceptionList = "endpoint-exceptionlist-linux-v1";
constexpr const char* kUserEventFilterList = "endpoint-eventfilterlist-linux-v1";
constexpr const char* kUserTrustList = "endpoint-trustlist-linux-v1";
constexpr const char* kGlobalExceptionList = "global-exceptionlist-linux";
constexpr const char* kGlobalTrustList = "global-trustlist-linux-v1";
constexpr const char* kGlobalEventFilterList = "global-eventfilterlist-linux-v1";

std::set<std::string> Unchanged(const ArtifactDigests& before, const ArtifactDigests& now) {
  std::set<std::string> unchanged;
  for (const auto& [name, digest] : now) {
    const auto found = before.find(name);
    if (found != before.end() && found->second == digest) unchanged.insert(name);
  }
  return unchanged;
}

void FailApply(Value::Map& response, PolicyAction action, const std::string& name) {
  PolicyResponse::SetActionFailure(response, action, "Failed to apply artifact " + name);
}

void RunTrustCallbacks() {
  const StatusCode status = ChangeRegistry::TrustedApplications().NotifyAll();
  if (status != StatusCode::Success) NV_TRACE_SET(status);
}

void RecordClosingStatus(Value::Map& response, const ArtifactDigests& globalDigests,
                         const std::string& installedSnapshot,
                         const std::string& targetSnapshot) {
  if (globalDigests.empty()) {
    PolicyResponse::SetActionFailure(response, PolicyAction::DownloadGlobalArtifacts,
                                     "No global artifacts available");
    return;
  }
  if (targetSnapshot != "latest") {
    if (installedSnapshot == targetSnapshot) {
      PolicyResponse::SetActionStatus(response, PolicyAction::DownloadGlobalArtifacts,
                                      "Global artifacts " + targetSnapshot +
                                          " are available for use",
                                      PolicyResponseStatus::Success);
    } else {
      PolicyResponse::SetActionStatus(response, PolicyAction::DownloadGlobalArtifacts,
                                      "Global artifacts snapshot " + installedSnapshot +
                                          " does not match target snapshot: " + targetSnapshot,
                                      PolicyResponseStatus::Warning);
    }
    return;
  }
  AgentGlobals& globals = AgentGlobals::Instance();
  const bool known = globals.SnapshotDateKnown.Get();
  const std::string date = globals.TargetSnapshot.Get();
  if (known && !date.empty()) {
    PolicyResponse::SetActionStatus(response, PolicyAction::DownloadGlobalArtifacts,
                                    "Global artifacts were refreshed on " + date,
                                    PolicyResponseStatus::Success);
    return;
  }
  NV_TRACE_CLEANUP(StatusCode::NotInitialized);
  PolicyResponse::SetActionStatus(response, PolicyAction::DownloadGlobalArtifacts,
                                  "Global artifacts are available for use",
                                  PolicyResponseStatus::Success);
}

}  // namespace

StatusCode ComputeDigests(const ArtifactMap& artifacts, ArtifactDigests& digests) {
  digests.clear();
  StatusCode result = StatusCode::Success;
  for (const auto& [name, content] : artifacts) {
    DigestSet set;
    const StatusCode status =
        Hash::ComputeDigests(content.data(), content.size(), set, false, false, true);
    if (status != StatusCode::Success) {
      NV_TRACE_SET(status);
      result = status;
      continue;
    }
    digests[name] = set.sha256;
  }
  return result;
}

StatusCode LoadArtifactDocument(Value::Map& response, PolicyAction action, const std::string& name,
                                const ArtifactMap& artifacts,
                                std::shared_ptr<Value::Map>& document) {
  const auto found = artifacts.find(name);
  if (found == artifacts.end()) {
    PolicyResponse::SetActionFailure(response, action, "Artifact " + name + " is unavailable");
    NV_TRACE_SET(StatusCode::InvalidState);
    return StatusCode::InvalidState;
  }
  auto parsed = std::make_shared<Value::Map>();
  if (parsed->ParseJson(found->second, false) != StatusCode::Success) {
    PolicyResponse::SetActionFailure(response, action, "Failed to deserialize artifact " + name);
    NV_TRACE_SET(StatusCode::InvalidInput);
    return StatusCode::InvalidInput;
  }
  document = std::move(parsed);
  return StatusCode::Success;
}

void ApplyExceptionListArtifact(Value::Map& response, PolicyAction action, const std::string& name,
                                const ArtifactMap& artifacts, bool global) {
  std::shared_ptr<Value::Map> document;
  const StatusCode loaded = LoadArtifactDocument(response, action, name, artifacts, document);
  if (loaded != StatusCode::Success) {
    NV_TRACE_CLEANUP(loaded);
    return;
  }
  const StatusCode status = global ? Exceptionlist::Global().Set(nullptr, document)
                                   : Exceptionlist::Global().Set(document, nullptr);
  if (status != StatusCode::Success) FailApply(response, action, name);
}

void ApplyTrustListArtifact(Value::Map& response, PolicyAction action, const std::string& name,
                            const ArtifactMap& artifacts, bool global) {
  std::shared_ptr<Value::Map> document;
  const StatusCode loaded = LoadArtifactDocument(response, action, name, artifacts, document);
  if (loaded == StatusCode::Success) {
    const StatusCode status =
        global ? Trust::Set(nullptr, document.get()) : Trust::Set(document.get(), nullptr);
    if (status != StatusCode::Success) FailApply(response, action, name);
    return;
  }
  NV_TRACE_CLEANUP(loaded);
  // Without a readable list nothing of the old one may stay trusted.
  Trust::Clear(global);
  RunTrustCallbacks();
}

void ApplyEventFilterArtifact(Value::Map& response, PolicyAction action, const std::string& name,
                              const ArtifactMap& artifacts) {
  std::shared_ptr<Value::Map> document;
  const StatusCode loaded = LoadArtifactDocument(response, action, name, artifacts, document);
  if (loaded != StatusCode::Success) {
    NV_TRACE_CLEANUP(loaded);
    return;
  }
  bool global = false;
  if (name == kGlobalEventFilterList) {
    global = true;
  } else if (name != kUserEventFilterList) {
    NV_TRACE_SET(StatusCode::UnexpectedFailure);
    FailApply(response, action, name);
    return;
  }
  const char* which = global ? "global" : "user";
  NV_LOG(LogInfo, "Setting %s event filter list", which);
  // Built aside, so that event matching waits only for the swap.
  FilterLib::FilterList list;
  const StatusCode built = list.Load(*document);
  if (built != StatusCode::Success) NV_TRACE_SET(built);
  NV_LOG(LogInfo, "Set %s event filter list (%s)", which, StatusCode::GetName(built));
  size_t entries = 0;
  if (document->GetVectorSize("entries", entries) != StatusCode::Success) entries = 0;
  EventFilterList::Global().Replace(global, std::move(list), entries);

  const StatusCode notified = ChangeRegistry::EventFilterLists().NotifyAll();
  if (notified != StatusCode::Success) NV_TRACE_SET(notified);
  if (notified != StatusCode::Success || built != StatusCode::Success) {
    FailApply(response, action, name);
  }
}

void ApplyArtifactLists(Value::Map& response, const std::string& userManifestVersion,
                        const ArtifactMap& userArtifacts, const std::string& globalManifestVersion,
                        const ArtifactMap& globalArtifacts, const std::string& installedSnapshot,
                        const std::string& targetSnapshot, const std::string& manifestType) {
  std::string previousVersion;
  ArtifactDigests previous, userDigests;
  AppliedArtifactsState::GetUser(previousVersion, previous);
  ComputeDigests(userArtifacts, userDigests);
  std::set<std::string> unchanged = Unchanged(previous, userDigests);
  bool trustHandled = false;
  const PolicyAction user = PolicyAction::DownloadUserArtifacts;
  if (unchanged.count(kUserExceptionList) == 0) {
    ApplyExceptionListArtifact(response, user, kUserExceptionList, userArtifacts, false);
  }
  if (unchanged.count(kUserEventFilterList) == 0) {
    ApplyEventFilterArtifact(response, user, kUserEventFilterList, userArtifacts);
  }
  if (unchanged.count(kUserTrustList) == 0) {
    ApplyTrustListArtifact(response, user, kUserTrustList, userArtifacts, false);
    trustHandled = true;
  }
  AppliedArtifactsState::SetUser(userManifestVersion, userDigests);

  ArtifactDigests globalDigests;
  AppliedArtifactsState::GetGlobal(previousVersion, previous);
  ComputeDigests(globalArtifacts, globalDigests);
  unchanged = Unchanged(previous, globalDigests);
  const PolicyAction global = PolicyAction::DownloadGlobalArtifacts;
  if (unchanged.count(kGlobalExceptionList) == 0) {
    ApplyExceptionListArtifact(response, global, kGlobalExceptionList, globalArtifacts, true);
  }
  if (unchanged.count(kGlobalTrustList) == 0) {
    ApplyTrustListArtifact(response, global, kGlobalTrustList, globalArtifacts, true);
    trustHandled = true;
  }
  if (unchanged.count(kGlobalEventFilterList) == 0) {
    ApplyEventFilterArtifact(response, global, kGlobalEventFilterList, globalArtifacts);
  }
  AppliedArtifactsState::SetGlobal(globalManifestVersion, globalDigests);
  AgentGlobals& globals = AgentGlobals::Instance();
  globals.GlobalArtifactsSnapshot.Set(installedSnapshot);
  globals.GlobalManifestType.Set(manifestType);

  if (trustHandled) RunTrustCallbacks();
  RecordClosingStatus(response, globalDigests, installedSnapshot, targetSnapshot);
}

}  // namespace PolicyConfig
