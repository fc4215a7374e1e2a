#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>

#include "CommsSettings.h"
#include "StatusCode.h"

namespace Value {
class Map;
}

// "test output": tries every configured output host through every candidate proxy of the
// output and prints one block per attempt.
namespace TestOutput {

// Reads the output section as the service does; a non-zero result means it was not read.
// result receives a list "actions" of objects with "status" and "message".
using OutputReader =
    std::function<StatusCode(const Value::Map& config, Comms::CommsSettings& settings,
                             Value::Map& result)>;
// The service's comms section reader replaces the built-in one when it is set.
void SetOutputReader(OutputReader reader);
StatusCode ReadOutputSection(const Value::Map& config, Comms::CommsSettings& settings,
                             Value::Map& result);

// 0 when every attempt reached its output (or nothing could be tested), else the last failure.
StatusCode TestConfiguredOutputs(const Value::Map& config, const std::string& proxySnapshot);
void PrintResult(StatusCode status, int64_t transferCode, int64_t httpCode,
                 const std::string& answer);

// Every base URL of the global (kind 1) or user (kind 2) artifact source through every proxy
// candidate of that source, one block each.
void TestArtifactServers(const Value::Map& config, const std::string& proxySnapshot,
                         int32_t kind);

// The command: the service's proxy snapshot (command 10), then the stored configuration.
// ExternalFailure without a snapshot, InvalidInput when the configuration cannot be read,
// InvalidConfiguration without a signed policy; otherwise 0 whatever the tests found.
StatusCode Run();
StatusCode RunWith(const std::filesystem::path& socketPath,
                   const std::function<StatusCode(std::string& configJson)>& readConfig,
                   const std::function<bool(const Value::Map& config)>& hasPolicy);

// Where the printout goes; standard output unless a test points it elsewhere.
void SetStream(FILE* stream);

}  // namespace TestOutput
