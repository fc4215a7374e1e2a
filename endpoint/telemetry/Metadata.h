#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "ArtifactMap.h"
#include "StatusCode.h"

class PolicySection;
namespace Value {
class Map;
}

// The component "metadata": describes the running agent to the management platform with the
// endpoint metadata and metrics documents, daily, after each policy application, when the host
// changes and on request, and sends the heartbeat of serverless deployments.
namespace Metadata {

const char* GetName();
// Collects the host facts, starts the metadata thread and the daily roll-over job, and
// registers the configure step.
int32_t Start();
// Safe after a partial start.
void Stop();

// The configure step: starts the heartbeat when the policy marks the deployment serverless.
StatusCode Configure(const std::shared_ptr<const PolicySection>& section,
                     const ArtifactMap& artifacts, Value::Map& response);

// Asks the metadata thread for a send now; a policy change also restarts the daily schedule.
// Requests before the thread runs give one send.
void RequestOffScheduleSend(bool policyChanged);

// The endpoint metadata document: envelope, times, id, the applied policy, the endpoint state,
// the capabilities and the status.
void BuildMetadataDocument(Value::Map& document);
// The capabilities, in their fixed order.
void AddCapabilities(Value::Map& zivededi);

// The endpoint metrics document, block by block; a failing block leaves the others.
void AddDocumentMetrics(Value::Map& document);
// `uptime.system` and `uptime.endpoint` in seconds.
void AddUptime(Value::Map& document);
// `threads`: the agent's threads by their CPU share, busiest first.
void AddThreads(Value::Map& document);
// `disks`: every mount with its figures; the one holding the agent's program is its drive.
void AddDisks(Value::Map& document);
// `system_impact`: the executables the agent worked for most over the week.
void AddSystemImpact(Value::Map& document);
// `malicious_behavior_rules`: the loaded rules' share of the agent's uptime.
void AddRuleCosts(Value::Map& document);
// `exception_list`: the global exception list's hits, an empty map without one.
void AddExceptionListMetrics(Value::Map& document);
// Replaces the report that writes `top_process_trees` into the metrics map, for tests; null
// restores the process-wide noisy-process tracker's report.
void SetNoisyProcessReport(std::function<StatusCode(Value::Map& metrics)> report);

// The Cron job that rolls the system-impact table once a day.
void RolloverMetrics(void* context);
// One run of it at monotonic nowMs; true when it rolled.
bool RolloverAt(uint64_t nowMs);

}  // namespace Metadata
