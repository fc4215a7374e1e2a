#pragma once

#include <cstdint>
#include <memory>

#include "ArtifactMap.h"
#include "StatusCode.h"

class PolicySection;
namespace AgentComms {
struct ResponseActionCall;
}
namespace Value {
class Map;
}

// The component "responseActions": its start, stop and configure steps, and the route of the
// platform's actions to their handlers.
namespace ResponseActions {

const char* Name();
// Makes the work directory, registers the agent-connection and configure callbacks.
StatusCode Start();
// Stops and joins every worker, then drops the connection callback.
void Stop();
// Takes the file API settings and starts the workers not yet running; the outcome is policy
// action 21. Always 0.
StatusCode Configure(const std::shared_ptr<const PolicySection>& section, const ArtifactMap& artifacts,
                     Value::Map& response);
void OnAgentConnection(int32_t pid);

// Runs one action on the calling thread (the channel's Actions worker); every action ends in
// exactly one response, at once or when its transaction ends.
void RunAction(const AgentComms::ResponseActionCall& call);
// The upload command's parameters into the call; ExternalFailure, logged, when one is missing or
// the file name is not a bare name.
StatusCode CheckUpload(const Value::Map& data, AgentComms::ResponseActionCall& call);

}  // namespace ResponseActions
