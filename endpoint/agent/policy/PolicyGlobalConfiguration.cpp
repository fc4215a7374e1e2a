#include <string>

#include "ArtifactPathWriter.h"
#include "Buffer.h"
#include "FilterList.h"
#include "KDS.h"
#include "Log.h"
#include "PolicyConfig.h"
#include "StringTo.h"
#include "Value.h"
#include "YamlLib.h"

namespace PolicyConfig {
namespace {

constexpr const char* kGlobalConfiguration = "global-configuration-v1";
constexpr const char* kAgentCondition =
    R"({"field":"agent.type","operator":"included","type":"exact_cased","value":"endpoint"})";
constexpr DocumentKind kEndpointMetadataKind = 10;

// A single-part nested condition also has to name this agent type.
void AddAgentConditions(Value::Map& filter) {
  size_t count = 0;
  if (filter.GetVectorSize("entries", count) != StatusCode::Success) return;
  for (size_t i = 0; i < count; ++i) {
    Value::Map outer, inner;
    size_t innerCount = 0;
    if (filter.GetMapFromArray("entries", i, outer) != StatusCode::Success ||
        outer.GetVectorSize("entries", innerCount) != StatusCode::Success || innerCount != 1 ||
        outer.GetMapFromArray("entries", 0, inner) != StatusCode::Success) {
      continue;
    }
    Value::Map condition;
    if (condition.ParseJson(kAgentCondition, false) == StatusCode::Success) {
      outer.AppendMap("entries", condition);
    }
  }
}

StatusCode ClearPath(Value::Map& document, const std::string& path) {
  const size_t dot = path.rfind('.');
  if (dot == std::string::npos) return document.SetNull(path);
  if (dot + 1 == path.size()) return StatusCode::UnexpectedFailure;
  Value::Map parent;
  const StatusCode status = document.GetAtPath(path.substr(0, dot), parent);
  if (status != StatusCode::Success) return status;
  return parent.SetNull(path.substr(dot + 1));
}

// Numbers may come as text.
template <class T>
bool ReadNumber(const Value::Map& entry, T& out,
                StatusCode (*parse)(const char*, size_t, T*),
                StatusCode (Value::Map::*get)(std::string_view, T&) const) {
  if ((entry.*get)("value", out) == StatusCode::Success) return true;
  std::string text;
  return entry.GetString("value", text) == StatusCode::Success &&
         parse(text.data(), text.size(), &out) == StatusCode::Success;
}

void SetEntry(Value::Map& document, const Value::Map& entry, const std::string& field) {
  std::string type;
  if (entry.GetString("type", type) != StatusCode::Success) {
    NV_LOG(LogTrace, "Skipping dynamic global config entry with missing type: %s",
           entry.ToJson().c_str());
    return;
  }
  bool stored = false;
  if (type == "bool") {
    bool value = false;
    stored = entry.GetBool("value", value) == StatusCode::Success &&
             document.SetAtPath(field, true, value) == StatusCode::Success;
  } else if (type == "str") {
    std::string value;
    stored = entry.GetString("value", value) == StatusCode::Success &&
             document.SetAtPath(field, true, std::string_view(value)) == StatusCode::Success;
  } else if (type == "uint") {
    uint64_t value = 0;
    stored = ReadNumber<uint64_t>(entry, value, &string_to_u64, &Value::Map::GetU64) &&
             document.SetAtPath(field, true, value) == StatusCode::Success;
  } else if (type == "int") {
    int64_t value = 0;
    stored = ReadNumber<int64_t>(entry, value, &string_to_s64, &Value::Map::GetS64) &&
             Artifacts::SetPathS64(document, field, true, value) == StatusCode::Success;
  } else {
    NV_LOG(LogTrace, "Received dynamic config entry with unknown type: %s",
           entry.ToJson().c_str());
    return;
  }
  if (!stored) {
    NV_LOG(LogTrace, "Failed to parse or assign %s dynamic config value: %s", type.c_str(),
           entry.ToJson().c_str());
  }
}

}  // namespace

StatusCode MergeGlobalConfiguration(Value::Map& document) {
  document.Remove("global");
  std::string content;
  const PolicyHooks hooks = GetHooks();
  if (hooks.artifacts->FindArtifact(kGlobalConfiguration, content) != StatusCode::Success) {
    // The artifact set decides whether there is one; a failed download is logged where it fails.
    NV_LOG(LogInfo,
           "Global configuration artifact is not available: the global artifact set holds none, "
           "so the policy applies without global entries");
    NV_TRACE_SET(StatusCode::NotFound);
    return StatusCode::Success;
  }
  Buffer yaml;
  yaml.Append(content.data(), content.size());
  Value::Map global;
  if (YamlLib::ParseYaml(yaml, global) != StatusCode::Success) {
    NV_LOG(LogError, "Unable to read global configuration.");
    NV_TRACE_SET(StatusCode::UnexpectedFailure);
    return StatusCode::Success;
  }
  if (document.MoveMapIn("global", global) != StatusCode::Success) {
    NV_LOG(LogError, "Unable to copy global configuration");
    NV_TRACE_SET(StatusCode::UnexpectedFailure);
    return StatusCode::Success;
  }
  ApplyGlobalConfigurationEntries(document);
  return StatusCode::Success;
}

void ApplyGlobalConfigurationEntries(Value::Map& document) {
  Value::Map linuxPart;
  const StatusCode found = document.GetAtPath("global.linux", linuxPart);
  if (found != StatusCode::Success) {
    NV_TRACE_CLEANUP(found);
    return;
  }
  size_t count = 0;
  if (linuxPart.GetVectorSize("dynamic", count) != StatusCode::Success) count = 0;
  Value::Map envelope;
  for (size_t i = 0; i < count; ++i) {
    Value::Map entry;
    if (linuxPart.GetMapFromArray("dynamic", i, entry) != StatusCode::Success) continue;
    if (envelope.IsEmpty()) KDS::WriteEnvelope(envelope, kEndpointMetadataKind);
    Value::Map filter;
    FilterLib::FilterList list;
    bool matches = entry.GetMap("filter", filter) == StatusCode::Success;
    if (matches) {
      AddAgentConditions(filter);
      matches = list.Load(filter) == StatusCode::Success && list.Matches(envelope);
    }
    if (!matches) {
      NV_LOG(LogTrace, "Skipping dynamic global config entry which does not match filter: "
             "%s\nTested against: %s", entry.ToJson().c_str(), envelope.ToJson().c_str());
      continue;
    }
    std::string operation, field;
    if (entry.GetString("operation", operation) != StatusCode::Success ||
        entry.GetString("field", field) != StatusCode::Success) {
      NV_LOG(LogTrace, "Skipping dynamic global config entry with unknown format: %s",
             entry.ToJson().c_str());
      continue;
    }
    if (operation == "delete") {
      if (ClearPath(document, field) != StatusCode::Success) {
        NV_LOG(LogTrace, "Failed to delete path from dynamic global config entry: %s",
               field.c_str());
      }
    } else if (operation == "set") {
      SetEntry(document, entry, field);
    } else {
      NV_LOG(LogTrace, "Received dynamic config entry with unknown operation: %s",
             entry.ToJson().c_str());
    }
  }
}

}  // namespace PolicyConfig
