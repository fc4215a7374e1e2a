#include <string>

#include "AgentGlobals.h"
#include "ArtifactSourceConfig.h"
#include "Buffer.h"
#include "File.h"
#include "Log.h"
#include "PolicyArtifactLists.h"
#include "PolicyConfigState.h"
#include "PolicyLogging.h"
#include "PolicyResponse.h"
#include "Stopwatch.h"
#include "ThreadCache.h"
#include "Value.h"
#include "YamlLib.h"

namespace PolicyConfig {
namespace {

constexpr const char* kEmptyList = R"({"entries":[]})";
constexpr uint64_t kActionsFileLimit = 1073741824;

// The lists a user set holds; each also stands empty when user artifacts are not required.
constexpr const char* kUserLists[][2] = {
    {"endpoint-trustlist-linux-v1", "Set user trustlist to an empty value"},
    {"endpoint-exceptionlist-linux-v1", "Set user exceptionlist to an empty value"},
    {"endpoint-hostisolationexceptionlist-linux-v1",
     "Set host isolation exceptionlist to an empty value"},
    {"endpoint-blocklist-linux-v1", "Set user blocklist to an empty value"},
    {"endpoint-eventfilterlist-linux-v1", "Set user eventfilterlist to an empty value"},
};

bool AlwaysConfigured(const std::string& name) {
  return name == "logging" || name == "comms" || name == "qa" || name == "hostIsolation";
}

std::string DownloadFailureMessage(StatusCode status) {
  const std::string base = "Failed to download user artifacts from hubrik server";
  switch (status) {
    case StatusCode::DownloadFailed:
      return base + ".";
    case StatusCode::CURLError:
      return base +
             " [network error occurred], make sure the server URL is correct and that hosts can "
             "connect to it.";
    case StatusCode::CertificateVerificationFailed:
      return base +
             " [SSL error occurred], host needs to trust server cert or server cert needs to be "
             "added to hubrik config.";
    case StatusCode::HttpNon200:
      return base + " [HTTP error occurred], possibly an invalid or inactive API key.";
    default:
      return "Failed to download or validate user artifacts.";
  }
}

void DownloadUserArtifacts(PolicyConfigState& state, const PolicyHooks& hooks,
                           const std::string& manifestJson, Value::Map& response) {
  const uint32_t attempts = hooks.timings.userDownloadAttempts;
  StatusCode status = StatusCode::DownloadFailed;
  for (uint32_t attempt = 0; attempt < attempts; ++attempt) {
    NV_LOG(LogInfo, "Attempting to download user artifacts");
    if (state.shuttingDown) break;
    if (manifestJson.empty()) {
      PolicyResponse::SetActionStatus(response, PolicyAction::DownloadUserArtifacts,
                                      "No user artifacts are required",
                                      PolicyResponseStatus::Success);
      bool existed = false;
      if (hooks.artifacts->RemoveUserSet(existed) != StatusCode::Success) {
        PolicyResponse::SetActionStatus(response, PolicyAction::DownloadUserArtifacts,
                                        "Failed to delete existing user artifacts directory",
                                        PolicyResponseStatus::Warning);
      } else if (existed) {
        NV_LOG(LogInfo, "Successfully deleted existing user artifacts directory");
      }
      PolicyResponse::SetActionStatus(response, PolicyAction::DownloadUserArtifacts,
                                      "Successfully downloaded user artifacts",
                                      PolicyResponseStatus::Success);
      return;
    }
    // As a download does, so that only a later application or a stop cancels it.
    state.downloadCancel.Reset();
    status = hooks.artifacts->InitializeFromManifest(manifestJson);
    if (status == StatusCode::Success) {
      PolicyResponse::SetActionStatus(response, PolicyAction::DownloadUserArtifacts,
                                      "Successfully downloaded user artifacts",
                                      PolicyResponseStatus::Success);
      return;
    }
    NV_TRACE_SET(status);
    // A newer application or a stop ends the pause at once.
    state.downloadCancel.Wait(hooks.timings.userDownloadPauseMs);
  }
  PolicyResponse::SetActionFailure(response, PolicyAction::DownloadUserArtifacts,
                                   DownloadFailureMessage(status));
}

void UpdateGlobalArtifacts(PolicyConfigState& state, const PolicyHooks& hooks, bool fetchNow,
                           const std::string& publicKey, const std::string& manifestVersion) {
  ArtifactsPort& artifacts = *hooks.artifacts;
  if (!artifacts.HasGlobalSet()) {
    const StatusCode status = artifacts.InitializeDefaults(publicKey);
    if (status != StatusCode::Success) NV_TRACE_SET(status);
  }
  const bool pinnedElsewhere =
      manifestVersion != "latest" && manifestVersion != artifacts.GetSnapshot();
  if (artifacts.HasGlobalSet() && !fetchNow && !pinnedElsewhere) return;
  NV_LOG(LogInfo, "Attempting to download global artifacts, snapshot: %s, manifest type: %s",
         manifestVersion.c_str(), artifacts.GetManifestType().c_str());
  const StatusCode status = artifacts.UpdateGlobalSet(publicKey, manifestVersion);
  if (status != StatusCode::Success) {
    NV_LOG(LogError, "Failed to download new global artifacts manifest");
    return;
  }
  state.recentGlobalCheck = true;
}

void AddDiagnosticConfiguration(PolicyConfigState& state, const ArtifactMap& artifactsSeen,
                                Value::Map& document, Value::Map& response) {
  document.Remove("diagnostic");
  bool enabled = true;
  PolicyLogging::ReadLinuxBool(document, response, "advanced.diagnostic.enabled", enabled, true);
  std::string pinned = "latest";
  document.GetAtPath("inputs[0].policy.global_manifest_version", pinned);
  for (char& c : pinned) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  std::string baseUrl, publicKey;
  document.GetAtPath("inputs[0].policy.linux.advanced.artifacts.global.base_url", baseUrl);
  document.GetAtPath("inputs[0].policy.linux.advanced.artifacts.global.public_key", publicKey);
  if (!enabled) {
    NV_LOG(LogInfo, "Diagnostics is disabled");
    NV_TRACE_SET(StatusCode::FeatureIsDisabled);
  } else if (pinned != "latest") {
    NV_LOG(LogInfo, "Global artifacts are pinned to snapshot %s, disabling diagnostics",
           pinned.c_str());
    enabled = false;
  } else if (!baseUrl.empty() && publicKey.empty()) {
    NV_LOG(LogInfo, "Global artifacts are being rehosted, diagonstics is disabled");
    enabled = false;
  } else if (!state.recentGlobalCheck) {
    NV_LOG(LogInfo, "No recent check for global artifacts, disabling diagnostics");
  } else {
    const auto found = artifactsSeen.find("diagnostic-configuration-v1");
    Buffer yaml;
    if (found != artifactsSeen.end()) yaml.Append(found->second.data(), found->second.size());
    Value::Map diagnostic;
    if (found == artifactsSeen.end()) {
      NV_LOG(LogNotice, "Diagnostic configuration artifact is not available, it will be disabled");
    } else if (YamlLib::ParseYaml(yaml, diagnostic) != StatusCode::Success) {
      NV_LOG(LogNotice, "Unable to read diagnostic configuration, it will be disabled");
    } else if (document.SetMap("diagnostic", diagnostic) != StatusCode::Success) {
      NV_LOG(LogNotice, "Unable to copy diagnostic configuration, it will be disabled");
    }
  }
  WriteLocked hold(state.parsed.lock);
  state.parsed.diagnosticEnabled = enabled;
}

void AddActions(const PolicyHooks& hooks, Value::Map& document) {
  document.Remove("actions");
  if (!hooks.stateDirectory) return;
  Buffer text;
  const StatusCode status = File::ReadFileRaw(hooks.stateDirectory() + "actions.json", text,
                                              kActionsFileLimit);
  if (status != StatusCode::Success) {
    NV_TRACE_CLEANUP(status);
    return;
  }
  Value::Map actions;
  if (actions.ParseJsonBuffer(text, false) != StatusCode::Success) {
    NV_LOG(LogNotice, "Unable to read action configuration, it will be disabled");
  } else if (document.SetMap("actions", actions) != StatusCode::Success) {
    NV_LOG(LogNotice, "Unable to copy action configuration, it will be disabled");
  }
}

void CheckConnectivity(PolicyConfigState& state, const PolicyHooks& hooks, uint32_t delay,
                       Value::Map& response) {
  uint32_t checks = state.firstApplication ? delay : std::min<uint32_t>(delay, 5);
  state.firstApplication = false;
  const auto connected = [&] { return hooks.agentConnected && hooks.agentConnected(); };
  for (uint32_t i = 0; i < checks; ++i) {
    NV_LOG(LogInfo, "Checking for agent connectivity");
    if (connected() || (hooks.serviceStopping && hooks.serviceStopping())) break;
    if (state.agentWait.Wait(hooks.timings.connectivityStepMs) == WaitEvent::Stopped) break;
  }
  NV_LOG(LogInfo, "Checking for agent connectivity");
  if (connected()) {
    PolicyResponse::SetActionStatus(response, PolicyAction::AgentConnectivity,
                                    "Successfully connected to Agent",
                                    PolicyResponseStatus::Success);
  } else {
    PolicyResponse::SetActionStatus(response, PolicyAction::AgentConnectivity,
                                    "Failed to connect to Agent", PolicyResponseStatus::Warning);
  }
}

// Walks the sections from the last to the first component.
void ReadSections(PolicyConfigState& state, const Value::Map& document,
                  const ArtifactMap& artifacts, Value::Map& response) {
  auto identity = std::make_shared<Value::Map>();
  Value::Map applied;
  if (document.GetAtPath("Zivededi.policy.applied", applied) == StatusCode::Success) {
    Value::Map copy, zivededi, policy;
    copy.CopyFrom(applied);
    identity->GetOrAddMap("Zivededi", zivededi);
    zivededi.GetOrAddMap("policy", policy);
    policy.SetMap("applied", copy);
  }
  std::string errors;
  StatusCode loadStatus = StatusCode::Success;
  for (int index = kComponentCount - 1; index >= 0; --index) {
    const std::string name = kComponentOrder[index];
    NV_LOG(LogInfo, "Reading configuration for %s", name.c_str());
    std::string message;
    {
      WriteLocked hold(state.parsed.lock);
      const auto found = state.parsed.sections.find(name);
      if (found == state.parsed.sections.end() || !found->second) {
        message = "Failed to parse a portion of configuration (" + name + ")";
        NV_LOG(LogError, "%s: no callback", message.c_str());
      } else {
        const StatusCode status =
            found->second->Read(document, response, &state.parsed, artifacts);
        if (status == StatusCode::Success) found->second->SetAppliedPolicy(identity);
        if (status != StatusCode::Success) {
          message = "Failed to parse a portion of configuration (" + name +
                    "): " + StatusCode::GetName(status);
          NV_LOG(LogError, "%s", message.c_str());
        }
      }
    }
    if (message.empty()) continue;
    errors += (errors.empty() ? "" : ". ") + message;
    loadStatus = StatusCode::InvalidConfiguration;
  }
  PolicyResponse::SetActionFromError(
      response, PolicyAction::LoadConfig,
      errors.empty() ? std::string("Successfully parsed configuration") : errors, loadStatus);
}

// Configures the components from the first to the last. False when a callback is missing,
// which ends the walk and the application's later steps.
bool ConfigureComponents(PolicyConfigState& state, const std::string& policyId,
                         const ArtifactMap& artifacts, bool globalAvailable,
                         bool userAcceptable, Value::Map& response, StatusCode& result) {
  const bool missing = !globalAvailable || !userAcceptable;
  bool workflowRecorded = false;
  for (int index = 0; index < kComponentCount; ++index) {
    const std::string name = kComponentOrder[index];
    Stopwatch watch;
    watch.Start();
    if (!(state.artifactsSeenComplete || !missing || AlwaysConfigured(name))) {
      if (!globalAvailable) {
        NV_LOG(LogError, "No global artifacts are available, not configuring %s", name.c_str());
      } else {
        NV_LOG(LogError, "No user artifacts are available, not configuring %s", name.c_str());
      }
      if (!workflowRecorded) {
        workflowRecorded = true;
        PolicyResponse::SetActionFailure(
            response, PolicyAction::Workflow,
            std::string(globalAvailable ? "User" : "Global") +
                " artifacts failed to download, they are required to apply policy");
      }
      result = StatusCode::InvalidState;
      NV_TRACE_SET(result);
      continue;
    }
    ConfigureCallback callback = nullptr;
    {
      ScopedLock hold(state.registryMutex);
      callback = state.callbacks[index];
    }
    NV_LOG(LogInfo, "Configuring %s", name.c_str());
    if (callback == nullptr) {
      result = StatusCode::UnexpectedFailure;
      NV_TRACE_SET(result);
      return false;
    }
    std::shared_ptr<const PolicySection> copy;
    StatusCode status = state.parsed.GetSectionCopy(name, copy);
    if (status != StatusCode::Success) {
      PolicyResponse::SetActionFailure(
          response, PolicyAction::Workflow,
          "Failed to read a portion of configuration (" + name + ")");
      result = status;
    }
    status = callback(copy, artifacts, response);
    if (status != StatusCode::Success) {
      PolicyResponse::SetActionFailure(
          response, PolicyAction::Workflow,
          "Failed to apply a portion of configuration (" + name + ")");
      result = status;
    }
    watch.Stop();
    NV_LOG(LogDebug, "Policy Timing: configured plugin %s for policy (id: %s) in %ld microseconds",
           name.c_str(), policyId.c_str(), static_cast<long>(watch.ElapsedUs()));
  }
  if (!state.artifactsSeenComplete) state.artifactsSeenComplete = globalAvailable && userAcceptable;
  return true;
}

}  // namespace

StatusCode ApplyPolicy(Value::Map& statusResult, bool initial, const PolicyHooks& hooks) {
  PolicyConfigState& state = State();
  ParsedPolicy& parsed = state.parsed;
  Stopwatch whole;
  whole.Start();
  Value::Map& response = parsed.response;
  StatusCode result = StatusCode::Success;
  std::string policyId = parsed.GetId();

  if (!parsed.IsParsed() || state.shuttingDown) {
    if (state.shuttingDown) NV_LOG(LogInfo, "Shutting down, refusing to apply new policy");
    for (int32_t action = 0; action <= 22; ++action) {
      PolicyResponse::SetActionFailure(response, static_cast<PolicyAction>(action),
                                       "Invalid configuration format");
    }
    result = StatusCode::InvalidConfiguration;
  } else {
    ArtifactsPort& artifacts = *hooks.artifacts;
    std::string manifestJson, publicKey, targetSnapshot, channel;
    bool requireUser = true, eventFilterDefault = true, artifactsUpdate = false;
    uint32_t connectionDelay = 0;
    {
      ReadLocked hold(parsed.lock);
      manifestJson = parsed.userManifestJson;
      publicKey = parsed.globalArtifactSource.publicKey;
      targetSnapshot = parsed.globalArtifactSource.manifestVersion;
      channel = parsed.globalArtifactSource.channel;
      requireUser = parsed.requireUserArtifacts;
      eventFilterDefault = parsed.eventFilterDefault;
      artifactsUpdate = parsed.cloudFeatures[0];
      connectionDelay = parsed.connectionDelay;
    }
    Stopwatch artifactWatch;
    artifactWatch.Start();

    SetArtifactUserAgent(parsed, hooks.artifacts);
    DownloadUserArtifacts(state, hooks, manifestJson, response);

    std::string userVersion, userType;
    ArtifactMap user;
    result = artifacts.CheckAvailability(userVersion, user, kUserArtifacts, userType);
    // No user set is in order when none is required.
    if (result == StatusCode::NotFound && (manifestJson.empty() || !requireUser)) {
      result = StatusCode::Success;
    }
    if (result != StatusCode::Success) NV_TRACE_SET(result);
    const bool userAvailable = !user.empty();
    // A policy without a user manifest needs no user artifacts either.
    const bool userNotRequired = !requireUser || manifestJson.empty();
    if (userNotRequired) {
      NV_LOG(LogInfo, "Valid user artifacts not required, per config");
      for (const auto& list : kUserLists) {
        if (user.count(list[0]) != 0) continue;
        user[list[0]] = kEmptyList;
        NV_LOG(LogInfo, "%s", list[1]);
      }
    }

    UpdateGlobalArtifacts(state, hooks, initial && artifactsUpdate, publicKey, targetSnapshot);
    const std::string installedSnapshot = artifacts.GetSnapshot();
    std::string globalVersion, globalType;
    ArtifactMap global;
    const StatusCode globalStatus =
        artifacts.CheckAvailability(globalVersion, global, kGlobalArtifacts, globalType);
    if (globalStatus != StatusCode::Success) NV_TRACE_CLEANUP(globalStatus);
    const bool globalAvailable = !global.empty();
    if (!eventFilterDefault) {
      NV_LOG(LogInfo, "Set global eventfilterlist to an empty value");
      global["global-eventfilterlist-linux-v1"] = kEmptyList;
    }

    ApplyArtifactLists(response, userVersion, user, globalVersion, global, installedSnapshot,
                       targetSnapshot, globalType);
    AgentGlobals::Instance().ArtifactReleaseChannel.Set(channel);
    ArtifactMap artifactMap = std::move(global);
    for (auto& [name, content] : user) artifactMap[name] = std::move(content);
    ArtifactMap artifactsSeen = artifactMap;
    artifactMap["diagnostic-configuration-v1"].clear();
    artifactMap["global-configuration-v1"].clear();
    artifactWatch.Stop();
    NV_LOG(LogDebug, "Policy Timing: prepared artifacts for policy (id: %s) in %ld microseconds",
           policyId.c_str(), static_cast<long>(artifactWatch.ElapsedUs()));

    Value::Map document;
    {
      ReadLocked hold(parsed.lock);
      const StatusCode copied = document.CopyFrom(parsed.document);
      if (copied != StatusCode::Success) {
        NV_TRACE_SET(copied);
        PolicyResponse::SetActionFromError(response, PolicyAction::LoadConfig,
                                           "Failed to copy the policy", copied);
      }
    }
    MergeGlobalConfiguration(document);
    AddDiagnosticConfiguration(state, artifactsSeen, document, response);
    AddActions(hooks, document);
    {
      ReadLocked hold(parsed.lock);
      document.SetAtPath("Zivededi.policy.applied.id", true, std::string_view(parsed.id));
      document.SetAtPath("Zivededi.policy.applied.name", true, std::string_view(parsed.name));
      document.SetAtPath("Zivededi.policy.applied.version", true,
                         std::string_view(parsed.configVersion));
      document.SetAtPath("Zivededi.policy.applied.endpoint_policy_version", true,
                         std::string_view(parsed.policyVersion));
    }

    ReadSections(state, document, artifactMap, response);
    const bool userAcceptable = userAvailable || userNotRequired;
    if (ConfigureComponents(state, policyId, artifactMap, globalAvailable, userAcceptable,
                            response, result)) {
      CheckConnectivity(state, hooks, connectionDelay, response);
    }
  }

  if (result == StatusCode::Success) {
    PolicyResponse::SetActionStatus(response, PolicyAction::Workflow,
                                    "Successfully executed all workflows",
                                    PolicyResponseStatus::Success);
  } else {
    PolicyResponse::SetActionFailure(
        response, PolicyAction::Workflow,
        std::string("Failed to execute all workflows: ") + StatusCode::GetName(result));
  }

  PolicyResponseStatus overall = PolicyResponseStatus::Unknown;
  AppliedPolicyState applied;
  StatusCode built = StatusCode::Success;
  {
    ReadLocked hold(parsed.lock);
    built = PolicyResponse::Build(statusResult, overall, parsed.name, parsed.id,
                                  parsed.policyVersion, parsed.configVersion, response);
    applied.policyId = parsed.id;
    applied.policyName = parsed.name;
    applied.responseStatus = PolicyResponse::StatusName(overall);
    applied.integrationRevision = parsed.policyVersion;
    applied.agentRevision = parsed.configVersion;
    applied.clusterName = parsed.clusterName;
    applied.clusterUuid = parsed.clusterUuid;
    applied.licenseUuid = parsed.licenseUuid;
    applied.cloud = parsed.cloud ? 1 : 0;
    applied.billable = parsed.billable ? 1 : 0;
  }
  AppliedPolicyState::Set(applied);
  if (result == StatusCode::Success) {
    if (built != StatusCode::Success || overall != PolicyResponseStatus::Success) {
      NV_LOG(LogInfo, "Failed to apply or enrich policy result");
      result = StatusCode::ExternalFailure;
    } else {
      NV_LOG(LogInfo, "Successfully applied policy");
    }
  }
  whole.Stop();
  NV_LOG(LogDebug, "Policy Timing: applied policy (id: %s) in %ld microseconds, status: %d",
         policyId.c_str(), static_cast<long>(whole.ElapsedUs()), static_cast<int>(result));
  // Applying a policy allocates and frees megabytes once, and the applying thread then waits
  // in the management client's completion queue rather than on one of ours.
  ThreadCache::Release();
  return result;
}

}  // namespace PolicyConfig
