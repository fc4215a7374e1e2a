#pragma once

#include <string>
#include <vector>

#include "CommsSettings.h"
#include "StatusCode.h"

namespace Value {
class Map;
}

// Readers of the output settings of the comms section. Each reads on after a failure (unless a
// failure leaves nothing usable) and returns the last failing status.
namespace PolicyOutputs {

constexpr uint32_t kMaxHosts = 5000;

// The texts of "<key>[0]" up to "<key>[4999]", ending at the first index that cannot be read;
// empty entries are dropped with a warning.
void ReadHosts(const Value::Map& policy, Value::Map& response, const std::string& key,
               std::vector<std::string>& hosts);

// "output.drevlo": hosts with a default port, TLS, proxy (source 2), batching and delay.
StatusCode ReadDrevloSettings(const Value::Map& policy, Value::Map& response,
                              Comms::DrevloSettings& settings);

// "output.kafka": brokers, topic and key templates, TLS and SASL, compression, partitioner.
StatusCode ReadKafkaSettings(const Value::Map& policy, Value::Map& response,
                             Comms::KafkaOutputSettings& settings);

}  // namespace PolicyOutputs
