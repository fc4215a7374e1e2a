#include "ServiceCommandHandlers.h"

#include "EndpointCore.h"
#include "JsonReader.h"
#include "Log.h"
#include "Value.h"

namespace ServiceCommsFunctions {

StatusCode HandleStop(const std::string& request, std::string&) {
  Value::Map payload;
  bool uninstall = false;
  if (Value::JsonDeserializer::Parse(request.data(), request.size(), payload, false) !=
          StatusCode::Success ||
      payload.GetBool("uninstall", uninstall) != StatusCode::Success) {
    NV_LOG(LogError, "Invalid stop command input parameters");
    NV_TRACE_RETURN(StatusCode::InvalidInput);
    return StatusCode::InvalidInput;
  }
  if (uninstall) UninstallStopRequested.exchange(1);
  EndpointCore::RequestShutdown();
  NV_LOG(LogInfo, "Initiated Shutdown");
  return StatusCode::Success;
}

StatusCode HandleHealthCheck(const std::string&, std::string&) { return StatusCode::Success; }

}  // namespace ServiceCommsFunctions
