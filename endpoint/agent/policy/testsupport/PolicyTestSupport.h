#pragma once

#include <memory>
#include <string>

#include "PolicyHooks.h"
#include "StatusCode.h"
#include "Value.h"

namespace PolicyTestSupport {

// Signs `configuration` in place: "inputs[0].signed" gets signed data whose "signing_key" names a
// key made once per process, and the signature over it.
StatusCode Sign(Value::Map& configuration);
// The same key as DER SubjectPublicKeyInfo, as the channel hands it to the verification-key hook.
const std::string& PublicKeyDer();
// A fresh key that signs nothing.
std::string OtherPublicKeyDer();

// Hooks for a test process: the agent is up, every wait is a millisecond, nothing is sent;
// the filter-list compiler is installed. Without a port, a ScriptedArtifacts serves the
// artifacts.
void UseQuickHooks(std::shared_ptr<ArtifactsPort> artifacts = nullptr);
// Records as success the actions the named component records when it is configured (events:
// the six event actions, comms: configure_output, and so on).
void RecordActionsOf(const std::string& component, Value::Map& response);
// Fills every slot of the registry that holds no callback with one that records its
// component's actions and succeeds.
void FillEmptySlots();

// UseQuickHooks, FillEmptySlots, Sign and ApplyInitialConfig in one; the status is the
// application's, and `applied` receives the stored "Zivededi.policy.applied" (its "actions"
// read with PolicyResponse::GetActionStatus).
// A given artifact manager serves the application instead of a ScriptedArtifacts.
StatusCode SignAndApply(const Value::Map& configuration, Value::Map& applied,
                        std::shared_ptr<ArtifactsPort> artifacts = nullptr);

// The message recorded for an action ("load_config", "configure_output", …) in a response or
// a finished response; "(none)" when the action is not there.
std::string ActionMessage(const Value::Map& response, const std::string& action);

// Policy::Stop then Policy::Start: an empty registry, no parsed policy, applications allowed.
void ResetCore();

}  // namespace PolicyTestSupport
