#include "PolicyComms.h"
#include "PolicyOutputs.h"

#include <absl/time/time.h>

#include <cstring>
#include <string>
#include <vector>

#include "AgentGlobals.h"
#include "Log.h"
#include "PolicyLogging.h"
#include "PolicyResponse.h"
#include "TraceStatus.h"
#include "Value.h"

namespace {

constexpr uint32_t kMinimumQueue = 100;
constexpr uint32_t kMinimumFlush = 100;

// A negative time-out would flush on every pass; it is refused like a text that is no duration.
bool ParseFlushTimeout(const std::string& text, uint64_t& milliseconds) {
  absl::Duration duration;
  if (!absl::ParseDuration(text, &duration) || duration < absl::ZeroDuration()) return false;
  milliseconds = static_cast<uint64_t>(absl::ToInt64Milliseconds(duration));
  return true;
}

}  // namespace

const PolicyComms::DataStreamKind PolicyComms::kDataStreamKinds[kDataStreamCount] = {
    {1, "data_stream.alerts", "logs", "endpoint.alerts", "Alerts Index"},
    {14, "data_stream.action_response", ".logs", "endpoint.action.responses",
     "Action Response Index"},
    {13, "data_stream.diagnostic", ".logs", "endpoint.diagnostic.collection", "Diagnostic Index"},
    {2, "data_stream.file", "logs", "endpoint.events.file", "File Events Index"},
    {4, "data_stream.network", "logs", "endpoint.events.network", "Network Events Index"},
    {5, "data_stream.process", "logs", "endpoint.events.process", "Process Events Index"},
    {10, "data_stream.metadata", "metrics", "endpoint.metadata", "Metadata Index"},
    {11, "data_stream.policy", "metrics", "endpoint.policy", "Policy Index"},
    {12, "data_stream.metrics", "metrics", "endpoint.metrics", "Metrics Index"},
    {15, "data_stream.heartbeat", ".logs", "endpoint.heartbeat", "Heartbeat Index"},
};

PolicyComms::PolicyComms() : PolicySectionOf("comms") {
  // The queue is compared with this bulk size whatever the output is.
  output.trovex.bulkMaxSize = 400;
  output.trovex.timeoutSeconds = 0;
  output.trovex.delaySeconds = 0;
  output.maxTrovexResponseSize = 0;
}

void PolicyComms::ReadDataStream(const Value::Map& policy, Value::Map& response, int32_t kind,
                                 const std::string& keyPrefix, const std::string& defaultType,
                                 const std::string& defaultDataset, const std::string& defaultNs,
                                 KindMap& types, KindMap& datasets, KindMap& namespaces,
                                 DataStreamEntry& entry) {
  std::string type = defaultType;
  PolicyLogging::ReadLinuxString(policy, response, keyPrefix + ".type", type, true);
  types[kind] = type;
  std::string dataset = defaultDataset;
  PolicyLogging::ReadLinuxString(policy, response, keyPrefix + ".dataset", dataset, true);
  datasets[kind] = dataset;
  std::string ns = defaultNs;
  PolicyLogging::ReadLinuxString(policy, response, keyPrefix + ".namespace", ns, true);
  namespaces[kind] = ns;
  entry.dataset = dataset;
  entry.indexName = type + "-" + dataset + "-" + ns;
}

StatusCode PolicyComms::ReadOutputKindSection(const Value::Map& policy, Value::Map& response,
                                              Comms::OutputType kind,
                                              Comms::CommsSettings& output) {
  switch (kind) {
    case Comms::OutputType::Trovex:
      return ReadTrovexSettings(policy, response, output);
    case Comms::OutputType::Drevlo:
      return PolicyOutputs::ReadDrevloSettings(policy, response, output.drevlo);
    case Comms::OutputType::Kafka:
      return PolicyOutputs::ReadKafkaSettings(policy, response, output.kafka);
    default:
      return StatusCode::Success;
  }
}

StatusCode PolicyComms::Read(const Value::Map& policy, Value::Map& response, const ParsedPolicy*,
                             const ArtifactMap&) {
  std::string message = "Failed to read output configuration";

  std::string defaultNs = "default";
  PolicyLogging::ReadString(policy, response, "inputs[0].data_stream.namespace", defaultNs, true);
  auto table = std::make_shared<DataStreamTable>();
  for (int i = 0; i < kDataStreamCount; ++i) {
    const DataStreamKind& row = kDataStreamKinds[i];
    ReadDataStream(policy, response, row.kind, row.keyPrefix, row.type, row.dataset, defaultNs,
                   table->type, table->dataset, table->ns, dataStreams[i]);
  }
  DataStreams::Publish(std::move(table));

  struct Candidate {
    const char* path;
    Comms::OutputType kind;
    const char* name;
  };
  static constexpr Candidate kCandidates[] = {
      {"output.trovex", Comms::OutputType::Trovex, "trovex"},
      {"output.drevlo", Comms::OutputType::Drevlo, "drevlo"},
      {"output.file", Comms::OutputType::File, "file"},
      {"output.kafka", Comms::OutputType::Kafka, "kafka"},
  };
  StatusCode status = StatusCode::InvalidConfiguration;
  for (const Candidate& candidate : kCandidates) {
    Value::Map section;
    if (policy.GetAtPath(candidate.path, section) != StatusCode::Success) continue;
    output.type = candidate.kind;
    if (candidate.kind == Comms::OutputType::File) {
      const std::string key = "output.file.path";
      std::string path;
      if (policy.GetAtPath(key, path) == StatusCode::Success) {
        NV_LOG(LogDebug, "field (%s) found in config", key.c_str());
        output.filePath = path;
        status = StatusCode::Success;
      } else {
        NV_LOG(LogDebug, "field (%s) not found in config", key.c_str());
        PolicyLogging::CheckStrict(policy, key, response);
        status = StatusCode::InvalidConfiguration;
      }
    } else {
      status = ReadOutputKindSection(policy, response, candidate.kind, output);
    }
    if (status != StatusCode::Success) {
      NV_TRACE_SET(status);
      message = std::string("Failed to read ") + candidate.name + " output configuration: " +
                StatusCode::GetName(status);
    }
    break;
  }

  Comms::BatchSettings& batch = output.batch;
  PolicyLogging::ReadU32(policy, response, "queue.mem.events", batch.memEvents, true);
  PolicyLogging::ReadU32(policy, response, "queue.mem.flush.min_events", batch.flushMinEvents,
                         true);
  if (batch.memEvents < output.trovex.bulkMaxSize) {
    output.trovex.bulkMaxSize = batch.memEvents;
  } else if (batch.memEvents < kMinimumQueue) {
    batch.memEvents = kMinimumQueue;
  }
  if (batch.flushMinEvents < kMinimumFlush) batch.flushMinEvents = kMinimumFlush;

  std::string timeout;
  if (PolicyLogging::ReadString(policy, response, "queue.mem.flush.timeout", timeout, true) ==
          StatusCode::Success &&
      !ParseFlushTimeout(timeout, batch.flushTimeoutMs)) {
    NV_LOG(LogWarning, "Failed to parse queue timeout, using default value of 10s");
  }

  if (output.type == Comms::OutputType::None) {
    status = StatusCode::InvalidConfiguration;
    Value::Map given;
    std::vector<std::string> types;
    if (policy.GetAtPath("output", given) == StatusCode::Success) given.GetKeys(types);
    for (const std::string& type : types) NV_LOG(LogError, "Unknown output type '%s'", type.c_str());
  } else if (status == StatusCode::Success) {
    message = "Successfully read output configuration";
  }

  Comms::AlertRateSettings& rate = output.alertRate;
  PolicyLogging::ReadDiagnosticU64(policy, response, "alerts.rate.max_rate", rate.windowSeconds);
  PolicyLogging::ReadDiagnosticU64(policy, response, "alerts.rate.combined_limit",
                                   rate.combinedLimit);
  PolicyLogging::ReadDiagnosticU8(policy, response, "alerts.rate.max_burst_per_event_code",
                                  rate.perEventCode);
  PolicyLogging::ReadDiagnosticU8(policy, response, "alerts.rate.max_burst_per_rule_id",
                                  rate.perRuleId);

  PolicyResponse::SetActionFromError(response, PolicyAction::ConfigureOutput, message, status);
  if (Log::IsEnabled(LogInfo) || output.type == Comms::OutputType::None) LogConfiguration();
  return StatusCode::Success;
}

void PolicyComms::LogConfiguration() const {
  const auto tlsLines = [](const TlsConfig& tls) {
    NV_LOG(LogInfo, "    TLS:");
    for (const std::string& line : tls.Describe()) NV_LOG(LogInfo, "        %s", line.c_str());
  };
  const Comms::TrovexSettings& trovex = output.trovex;
  switch (output.type) {
    case Comms::OutputType::Trovex:
      NV_LOG(LogInfo, "Read Trovex config:");
      for (size_t i = 0; i < trovex.hosts.size(); ++i)
        NV_LOG(LogInfo, "    Host[%zu] : %s", i, trovex.hosts[i].c_str());
      NV_LOG(LogInfo, "    Username                 : %s", trovex.username.c_str());
      NV_LOG(LogInfo, "    Send Delay               : %u", trovex.delaySeconds);
      NV_LOG(LogInfo, "    Bulk Max Size            : %u",
             static_cast<unsigned>(trovex.bulkMaxSize));
      tlsLines(output.trovexTls);
      break;
    case Comms::OutputType::File:
      NV_LOG(LogInfo, "Read File output config:");
      NV_LOG(LogInfo, "    path : %s", output.filePath.c_str());
      break;
    case Comms::OutputType::Drevlo:
      NV_LOG(LogInfo, "Read Drevlo config:");
      break;
    case Comms::OutputType::Kafka:
      NV_LOG(LogInfo, "Read Kafka output config:");
      for (const std::string& line : Comms::DescribeKafkaSettings(output.kafka))
        NV_LOG(LogInfo, "        %s", line.c_str());
      break;
    default:
      NV_LOG(LogError, "No valid comms client configured");
      break;
  }
  if (!Log::IsEnabled(LogInfo)) return;
  const Comms::BatchSettings& batch = output.batch;
  NV_LOG(LogInfo, "    Queue:");
  NV_LOG(LogInfo, "        size : %u", batch.memEvents);
  NV_LOG(LogInfo, "        flush:");
  NV_LOG(LogInfo, "            min_events : %u", batch.flushMinEvents);
  NV_LOG(LogInfo, "            timeout    : %llu ms",
         static_cast<unsigned long long>(batch.flushTimeoutMs));
  if (output.type == Comms::OutputType::Kafka) return;
  for (int i = 0; i < kDataStreamCount; ++i) {
    std::string label = kDataStreamKinds[i].label;
    label.resize(25, ' ');
    NV_LOG(LogInfo, "    %s: %s", label.c_str(), dataStreams[i].indexName.c_str());
  }
  NV_LOG(LogInfo, "    Diagnostic Alert Rate    : [ %u per-code, %u per-rule, %lu total ] / %lu seconds",
         output.alertRate.perEventCode, output.alertRate.perRuleId,
         static_cast<unsigned long>(output.alertRate.combinedLimit),
         static_cast<unsigned long>(output.alertRate.windowSeconds));
}
