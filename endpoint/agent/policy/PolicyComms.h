#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "CommsSettings.h"
#include "PolicySection.h"

// One kind's data stream: its dataset and its index name, "type-dataset-namespace".
struct DataStreamEntry {
  std::string dataset;
  std::string indexName;
};

// Section "comms": the output that receives the agent's documents and its connection settings,
// the in-memory queue, the diagnostic alert limits and every document kind's data stream. Read
// publishes the data stream table and, for Trovex, the output's proxy; it always returns 0 and
// records its outcome on configure_output.
class PolicyComms : public PolicySectionOf<PolicyComms> {
 public:
  PolicyComms();

  using PolicySection::Read;
  StatusCode Read(const Value::Map& policy, Value::Map& response, const ParsedPolicy* parsed,
                  const ArtifactMap& artifacts) override;

  // The kinds of agent documents, in the order they are read and shown.
  static constexpr int kDataStreamCount = 10;
  struct DataStreamKind {
    int32_t kind;
    const char* keyPrefix;
    const char* type;
    const char* dataset;
    const char* label;
  };
  static const DataStreamKind kDataStreamKinds[kDataStreamCount];

  using KindMap = std::map<int32_t, std::string>;
  static void ReadDataStream(const Value::Map& policy, Value::Map& response, int32_t kind,
                             const std::string& keyPrefix, const std::string& defaultType,
                             const std::string& defaultDataset, const std::string& defaultNs,
                             KindMap& types, KindMap& datasets, KindMap& namespaces,
                             DataStreamEntry& entry);

  // Hosts, credentials, TLS, proxy, delay, time-out, bulk size and response limit of the
  // Trovex output. Every key is read; the result is the last failure's status.
  static StatusCode ReadTrovexSettings(const Value::Map& policy, Value::Map& response,
                                       Comms::CommsSettings& output);
  // The settings of the chosen output kind (Trovex, Drevlo, Kafka) into `output`.
  static StatusCode ReadOutputKindSection(const Value::Map& policy, Value::Map& response,
                                          Comms::OutputType kind, Comms::CommsSettings& output);
  // "https://" or "http://" before a host without one, per protocol; false drops the host.
  static bool NormalizeTrovexHost(std::string& host, const std::string& protocol);

  // The record the comms component configures itself from: output type, queue, file path and
  // the chosen output's settings and the diagnostic alert limits.
  Comms::CommsSettings output;
  DataStreamEntry dataStreams[kDataStreamCount];

 private:
  void LogConfiguration() const;
};
