#include "HostIsolationResponseAction.h"

#include "Log.h"
#include "ReplaceFile.h"
#include "TraceStatus.h"

namespace HostIsolationResponseAction {

StatusCode Handle(const Value::Map& parameters, const std::string& command,
                  const std::string& stateDirectory) {
  bool enabled = false;
  if (command == "isolate") {
    enabled = true;
  } else if (command != "release" && command != "unisolate") {
    NV_LOG(LogError, "Received unexpected command [%s], ignoring it", command.c_str());
    NV_RETURN_TRACED(StatusCode::ExternalFailure);
  }
  Value::Map top;
  Value::Map linux;
  StatusCode status = top.GetOrAddMap("linux", linux);
  Value::Map record;
  if (status == StatusCode::Success) status = linux.GetOrAddMap("host_isolation", record);
  Value::Vector* names = nullptr;
  if (status == StatusCode::Success && parameters.GetVector("allow_processes", names) == StatusCode::Success &&
      names != nullptr) {
    Value::Vector* kept = nullptr;
    for (const Value::Ptr& element : names->Elements()) {
      std::string name;
      if (element->GetType() != Value::Type::String || element->GetString(name) != StatusCode::Success) continue;
      if (kept == nullptr) status = record.GetOrAddVector("allow_processes", kept);
      if (status != StatusCode::Success) break;
      kept->PushString(std::move(name), true);
    }
  }
  if (status == StatusCode::Success) status = record.SetBool("enabled", enabled);
  if (status != StatusCode::Success) NV_RETURN_TRACED(status);
  // Through a new file and a rename: a failed write keeps the record in force.
  status = ServiceFiles::ReplaceFile(stateDirectory + "actions.json", top.ToJson(), 0600);
  if (status != StatusCode::Success) {
    NV_LOG(LogError, "Failed to save isolate/release action");
    NV_RETURN_TRACED(StatusCode::IoError);
  }
  return StatusCode::Success;
}

}  // namespace HostIsolationResponseAction
