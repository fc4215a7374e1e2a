#include "EndpointDiagnostics.h"

#include "Buffer.h"
#include "PolicyConfig.h"
#include "ServiceComms.h"
#include "TraceStatus.h"
#include "Value.h"
#include "VaultConfig.h"
#include "YamlLib.h"

namespace EndpointDiagnostics {

StatusCode SendWriteMetrics() {
  int32_t commandStatus = StatusCode::Undefined;
  std::string reply;
  StatusCode sent = ServiceComms::SendCommand(5000, ServiceComms::WriteMetrics, std::string(),
                                              commandStatus, reply);
  if (sent == StatusCode::Success && commandStatus == StatusCode::Success) {
    NV_LOG(LogInfo, "Successfully sent write metrics document command to Zivededi.");
  } else {
    NV_LOG(LogError,
           "Failure sending Zivededi write metrics document command. Send status: %s. Command "
           "Status: %s",
           StatusCode::GetName(sent), StatusCode::GetName(commandStatus));
  }
  return StatusCode::Success;
}

}  // namespace EndpointDiagnostics

namespace EndpointDiagnosticsProvider {

StatusCode RedactConfigYaml(const std::string& yaml, std::string& redacted) {
  Value::Map document;
  StatusCode status = YamlLib::ParseYaml(Buffer(yaml), document);
  if (status != StatusCode::Success) NV_RETURN_TRACED(status);
  std::shared_ptr<Value::Map> copy;
  try {
    copy = PolicyConfig::Redact(document);
  } catch (const std::bad_alloc&) {
    NV_RETURN_TRACED(StatusCode::OutOfMemory);
  }
  std::string json;
  status = copy->WriteJson(json);
  if (status != StatusCode::Success) NV_RETURN_TRACED(status);
  Buffer text;
  status = YamlLib::JsonToYaml(Buffer(json), text);
  if (status != StatusCode::Success) NV_RETURN_TRACED(status);
  redacted.assign(reinterpret_cast<const char*>(text.GetData()), text.GetSize());
  return StatusCode::Success;
}

StatusCode RedactedStoredConfig(std::string& redacted, std::string& time) {
  std::string text;
  StatusCode status = VaultConfig::Instance().ReadStoredConfig(text, time);
  if (status != StatusCode::Success) NV_RETURN_TRACED(status);
  Buffer yaml;
  status = YamlLib::MapToYaml(Buffer(text), yaml);
  if (status == StatusCode::Success)
    status = RedactConfigYaml(
        std::string(reinterpret_cast<const char*>(yaml.GetData()), yaml.GetSize()), redacted);
  if (status != StatusCode::Success) NV_RETURN_TRACED(status);
  return StatusCode::Success;
}

}  // namespace EndpointDiagnosticsProvider
