#include "Zivededi.h"

#include <ctime>

#include "AgentGlobals.h"
#include "LastGlobalUpdate.h"
#include "Log.h"
#include "Value.h"

namespace {

constexpr int64_t kSecondsPerDay = 86400;

void Remember(StatusCode status, StatusCode& result) {
  if (status == StatusCode::Success) return;
  NV_TRACE_SET(status);
  result = status;
}

void AddIdentifiers(Value::Map& object, const AppliedArtifactsState::Digests& digests,
                    StatusCode& result) {
  Remember(object.AddVector("identifiers"), result);
  // std::map walks the names in ascending order.
  for (const auto& [name, sha256] : digests) {
    Value::Map entry;
    Remember(entry.SetString("name", name), result);
    Remember(entry.SetString("sha256", sha256), result);
    Remember(object.AppendMap("identifiers", entry), result);
  }
}

StatusCode Descend(Value::Map& parent, const char* key, Value::Map& out) {
  const StatusCode status = parent.GetOrAddMap(key, out);
  if (status != StatusCode::Success) NV_TRACE_CLEANUP(status);
  return status;
}

}  // namespace

namespace Zivededi {

StatusCode AddPolicyArtifactsAt(Value::Map& document, int64_t nowSeconds) {
  std::string globalVersion, userVersion;
  AppliedArtifactsState::Digests globalDigests, userDigests;
  AppliedArtifactsState::GetGlobal(globalVersion, globalDigests);
  AppliedArtifactsState::GetUser(userVersion, userDigests);

  int64_t lastUpdate = 0;
  const bool hasAge = Cache::LastGlobalUpdate::Get(lastUpdate) == StatusCode::Success;
  const uint64_t updateAge =
      !hasAge || nowSeconds < lastUpdate
          ? 0
          : static_cast<uint64_t>((nowSeconds - lastUpdate) / kSecondsPerDay);

  AgentGlobals& globals = AgentGlobals::Instance();
  const std::string snapshot = globals.GlobalArtifactsSnapshot.Get();
  const std::string channel = globals.ArtifactReleaseChannel.Get();
  const std::string manifestType = globals.GlobalManifestType.Get();

  Value::Map zivededi, policy, applied, artifacts;
  StatusCode status = Descend(document, "Zivededi", zivededi);
  if (status == StatusCode::Success) status = Descend(zivededi, "policy", policy);
  if (status == StatusCode::Success) status = Descend(policy, "applied", applied);
  if (status == StatusCode::Success) status = Descend(applied, "artifacts", artifacts);
  if (status != StatusCode::Success) return status;

  StatusCode result = StatusCode::Success;
  Value::Map global;
  if (!globalVersion.empty() || !globalDigests.empty()) {
    Remember(global.SetString("version", globalVersion), result);
    if (hasAge) Remember(global.SetU64("update_age", updateAge), result);
    if (!snapshot.empty()) Remember(global.SetString("snapshot", snapshot), result);
    if (!channel.empty()) Remember(global.SetString("channel", channel), result);
    if (!manifestType.empty()) Remember(global.SetString("manifest_type", manifestType), result);
    AddIdentifiers(global, globalDigests, result);
  }
  status = artifacts.SetMap("global", global);
  if (status != StatusCode::Success) {
    NV_TRACE_CLEANUP(status);
    return status;
  }

  Value::Map user;
  if (!userVersion.empty() || !userDigests.empty()) {
    Remember(user.SetString("version", userVersion), result);
    AddIdentifiers(user, userDigests, result);
  }
  status = artifacts.SetMap("user", user);
  if (status != StatusCode::Success) {
    NV_TRACE_CLEANUP(status);
    return status;
  }
  return result;
}

StatusCode AddPolicyArtifacts(Value::Map& document) {
  return AddPolicyArtifactsAt(document, static_cast<int64_t>(std::time(nullptr)));
}

void WritePolicyApplied(const std::string& id, const std::string& name,
                        const std::string& version, const std::string& endpointPolicyVersion,
                        Value::Map& out) {
  Value::Map document, zivededi, policy, applied;
  StatusCode status = Descend(document, "Zivededi", zivededi);
  if (status == StatusCode::Success) status = Descend(zivededi, "policy", policy);
  if (status == StatusCode::Success) status = Descend(policy, "applied", applied);
  if (status == StatusCode::Success) status = applied.SetString("id", id);
  if (status == StatusCode::Success) status = applied.SetString("name", name);
  if (status == StatusCode::Success) status = applied.SetString("version", version);
  if (status == StatusCode::Success)
    status = applied.SetString("endpoint_policy_version", endpointPolicyVersion);
  if (status == StatusCode::Success) status = AddPolicyArtifacts(document);
  if (status != StatusCode::Success) {
    NV_TRACE_CLEANUP(status);
    return;
  }
  out.Clear();
  status = out.CopyFrom(zivededi);
  if (status != StatusCode::Success) NV_TRACE_CLEANUP(status);
}

}  // namespace Zivededi
