#include "EndpointDiagnostics.h"

#include "Buffer.h"
#include "PolicyConfig.h"
#include "ServiceComms.h"
#include "TraceStatus.h"
#include "Value.h"
#include "VaultConfig.h"
#include "YamlLib.h"

namespace EndpointDiagnostics {

const char* ContentTypeName(DiagnosticsContentType type) {
  switch (type) {
    case DiagnosticsContentType::TextPlain:
      return "text/plain";
    case DiagnosticsContentType::TextXml:
      return "text/xml";
    case DiagnosticsContentType::TextCsv:
      return "text/csv";
    case DiagnosticsContentType::Json:
      return "application/json";
    case DiagnosticsContentType::Zip:
      return "application/zip";
    case DiagnosticsContentType::OctetStream:
      return "application/octet-stream";
  }
  NV_TRACE_CLEANUP(StatusCode::UnexpectedFailure);
  return "application/octet-stream";
}

StatusCode SendWriteMetrics() {
  int32_t commandStatus = StatusCode::Undefined;
  std::string reply;
  const StatusCode sent = ServiceComms::SendCommand(5000, ServiceComms::WriteMetrics,
                                                    std::string(), commandStatus, reply);
  if (sent != StatusCode::Success || commandStatus != StatusCode::Success) {
    NV_LOG(LogError,
           "Failure sending Zivededi write metrics document command. Send status: %s. Command "
           "Status: %s",
           StatusCode::GetName(sent), StatusCode::GetName(commandStatus));
    return sent != StatusCode::Success ? sent : StatusCode(commandStatus);
  }
  NV_LOG(LogInfo, "Successfully sent write metrics document command to Zivededi.");
  return StatusCode::Success;
}

std::string RedactConfigYaml(const std::string& text) {
  Value::Map document;
  StatusCode status = YamlLib::ParseYaml(Buffer(text), document);
  if (status != StatusCode::Success) {
    NV_TRACE_CLEANUP(status);
    return {};
  }
  std::shared_ptr<Value::Map> copy;
  try {
    copy = PolicyConfig::Redact(document);
  } catch (const std::bad_alloc&) {
    NV_TRACE_CLEANUP(StatusCode::OutOfMemory);
    return {};
  }
  std::string json;
  status = copy ? copy->WriteJson(json) : StatusCode(StatusCode::UnexpectedFailure);
  Buffer yaml;
  if (status == StatusCode::Success) status = YamlLib::JsonToYaml(Buffer(json), yaml);
  if (status != StatusCode::Success) {
    NV_TRACE_CLEANUP(status);
    return {};
  }
  return std::string(reinterpret_cast<const char*>(yaml.GetData()), yaml.GetSize());
}

StatusCode RedactedStoredConfig(std::string& redacted, std::string& time) {
  std::string text;
  StatusCode status = VaultConfig::Instance().ReadStoredConfig(text, time);
  if (status != StatusCode::Success) NV_RETURN_TRACED(status);
  Buffer yaml;
  status = YamlLib::MapToYaml(Buffer(text), yaml);
  if (status != StatusCode::Success) NV_RETURN_TRACED(status);
  redacted = RedactConfigYaml(std::string(reinterpret_cast<const char*>(yaml.GetData()), yaml.GetSize()));
  if (redacted.empty()) NV_RETURN_TRACED(StatusCode::UnexpectedFailure);
  return StatusCode::Success;
}

}  // namespace EndpointDiagnostics
