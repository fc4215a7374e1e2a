#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "StatusCode.h"

namespace Value {
class Map;
}

// The running service's side of the local command channel.
namespace ServiceCommsFunctions {

// Command 4: a JSON object whose Bool "uninstall" says whether the stop is part of an
// uninstall. The stop is asked for once the reply is written. Under OpenRC the service only
// notes an uninstall: the command line stops it through OpenRC.
StatusCode HandleStop(const std::string& request, std::string& reply);
// Command 12: a little-endian u32 version (padded or cut to 4 bytes) that must be 1.
StatusCode HandleHealthCheck(const std::string& request, std::string& reply);
// Command 9: the agent's metrics replace the metrics file; NotFound, and the old file kept,
// when there are none.
StatusCode HandleWriteMetrics(const std::string& request, std::string& reply);
// The same with the metrics of the given builder, written to the given path.
StatusCode WriteMetrics(const std::function<void(Value::Map&)>& build, const std::string& path);
// Command 8: NotImplemented until the service sends metadata documents.
StatusCode HandleSendMetadata(const std::string& request, std::string& reply);
// Command 10: ends the output backoff at once and replies with the proxy table, which the
// command line then tries the output through.
StatusCode HandleTestOutput(const std::string& request, std::string& reply);
// Command 7: writes a diagnostics archive and replies with its path.
StatusCode HandleDiagnostics(const std::string& request, std::string& reply);
// How the diagnostics sampler waits between its samples; empty: it sleeps.
void SetDiagnosticsSleep(std::function<void(uint32_t seconds)> sleep);

}  // namespace ServiceCommsFunctions
