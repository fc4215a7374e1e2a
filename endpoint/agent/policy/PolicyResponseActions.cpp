#include "PolicyResponseActions.h"

#include "Log.h"
#include "PolicyLogging.h"
#include "Value.h"

StatusCode PolicyResponseActions::Read(const Value::Map& policy, Value::Map& response,
                                       const ParsedPolicy*, const ArtifactMap&) {
  const StatusCode result = HubrikConfig::Read(server, policy, response);
  if (result != StatusCode::Success) NV_TRACE_SET(result);
  maxFileDownloadBytes = 524288000;
  PolicyLogging::ReadGlobalU64(policy, response, "limits.max_response_actions_file_download_size",
                               maxFileDownloadBytes);
  if (Log::IsEnabled(LogInfo)) {
    NV_LOG(LogInfo, "Read hubrik Upload API config:");
    for (size_t i = 0; i < server.hosts.size(); ++i) {
      NV_LOG(LogInfo, "    Base URL[%zu] : %s", i, server.hosts[i].c_str());
    }
    NV_LOG(LogInfo, "    API Key Set   : %s", server.accessApiKey.empty() ? "false" : "true");
    NV_LOG(LogInfo, "    TLS           :");
    for (const std::string& line : server.tls.Describe()) NV_LOG(LogInfo, "        %s", line.c_str());
  }
  NV_LOG(LogDebug, "    Max file download size: %lu", maxFileDownloadBytes);
  return result;
}
