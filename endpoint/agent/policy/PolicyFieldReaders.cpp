#include <strings.h>

#include <type_traits>

#include "TraceStatus.h"
#include "PolicyLogging.h"
#include "PolicyResponse.h"
#include "UnicodeString.h"
#include "Value.h"

namespace {

constexpr const char* kLinuxPrefix = "inputs[0].policy.linux.";
constexpr const char* kDiagnosticPrefix = "diagnostic.linux.";

// Missing keys below these are optional in "normal" strict mode.
constexpr const char* kNormalModeExempt[] = {
    "inputs[0].policy.windows.advanced.", "inputs[0].policy.mac.advanced.",
    "inputs[0].policy.linux.advanced.",   "diagnostic.",
    "actions.",
};

// A wrong type reads as missing; only a switch names what it found, since "yes" or 1 would
// otherwise turn capture off unnoticed.
template <class T>
void WarnWrongTypedField(const Value::Map& policy, const std::string& key, const T& fallback) {
  if constexpr (std::is_same_v<T, bool>) {
    Value::Type found = Value::Type::Null;
    if (policy.TypeAtPath(key, found) != StatusCode::Success || found == Value::Type::Bool) return;
    NV_LOG(LogWarning, "field (%s) has type %s, not bool: using the default %s", key.c_str(),
           Value::TypeName(found), fallback ? "true" : "false");
  }
}

template <class T>
StatusCode ReadField(const Value::Map& policy, Value::Map& response, const std::string& key,
                     T& out, bool reportMissing) {
  T value{};
  if (policy.GetAtPath(key, value) == StatusCode::Success) {
    out = std::move(value);
    NV_LOG(LogDebug, "field (%s) found in config", key.c_str());
    return StatusCode::Success;
  }
  WarnWrongTypedField(policy, key, out);
  if (reportMissing) {
    NV_LOG(LogDebug, "field (%s) not found in config", key.c_str());
    PolicyLogging::CheckStrict(policy, key, response);
  }
  NV_RETURN_TRACED(StatusCode::InvalidConfiguration);
}

// A sub-document is shared, so it has its own lookup.
StatusCode ReadMap(const Value::Map& policy, Value::Map& response, const std::string& key,
                   Value::Map& out, bool reportMissing) {
  Value::Map value;
  if (policy.GetAtPath(key, value) == StatusCode::Success) {
    out = std::move(value);
    NV_LOG(LogDebug, "field (%s) found in config", key.c_str());
    return StatusCode::Success;
  }
  if (reportMissing) {
    NV_LOG(LogDebug, "field (%s) not found in config", key.c_str());
    PolicyLogging::CheckStrict(policy, key, response);
  }
  NV_RETURN_TRACED(StatusCode::InvalidConfiguration);
}

StatusCode Traced(StatusCode status) {
  if (status != StatusCode::Success) NV_TRACE_SET(status);
  return status;
}

std::string GlobalKey(const std::string& key) {
  return key.empty() ? std::string("global.linux") : "global.linux." + key;
}

}  // namespace

StatusCode PolicyLogging::ReadString(const Value::Map& policy, Value::Map& response,
                                     const std::string& key, std::string& out,
                                     bool reportMissing) {
  return ReadField(policy, response, key, out, reportMissing);
}

StatusCode PolicyLogging::ReadUnicodeString(const Value::Map& policy, Value::Map& response,
                                            const std::string& key, UnicodeString& out) {
  return ReadField(policy, response, key, out, true);
}

StatusCode PolicyLogging::ReadBool(const Value::Map& policy, Value::Map& response,
                                   const std::string& key, bool& out, bool reportMissing) {
  return ReadField(policy, response, key, out, reportMissing);
}

StatusCode PolicyLogging::ReadU8(const Value::Map& policy, Value::Map& response,
                                 const std::string& key, uint8_t& out) {
  return ReadField(policy, response, key, out, true);
}

StatusCode PolicyLogging::ReadS16(const Value::Map& policy, Value::Map& response,
                                  const std::string& key, int16_t& out) {
  return ReadField(policy, response, key, out, true);
}

StatusCode PolicyLogging::ReadU32(const Value::Map& policy, Value::Map& response,
                                  const std::string& key, uint32_t& out, bool reportMissing) {
  return ReadField(policy, response, key, out, reportMissing);
}

StatusCode PolicyLogging::ReadU64(const Value::Map& policy, Value::Map& response,
                                  const std::string& key, uint64_t& out, bool reportMissing) {
  return ReadField(policy, response, key, out, reportMissing);
}

StatusCode PolicyLogging::ReadObject(const Value::Map& policy, Value::Map& response,
                                     const std::string& key, Value::Map& out,
                                     bool reportMissing) {
  return ReadMap(policy, response, key, out, reportMissing);
}

StatusCode PolicyLogging::ReadLinuxString(const Value::Map& policy, Value::Map& response,
                                          const std::string& key, std::string& out,
                                          bool reportMissing) {
  return Traced(ReadField(policy, response, kLinuxPrefix + key, out, reportMissing));
}

StatusCode PolicyLogging::ReadLinuxBool(const Value::Map& policy, Value::Map& response,
                                        const std::string& key, bool& out, bool reportMissing) {
  return Traced(ReadField(policy, response, kLinuxPrefix + key, out, reportMissing));
}

StatusCode PolicyLogging::ReadLinuxU32(const Value::Map& policy, Value::Map& response,
                                       const std::string& key, uint32_t& out) {
  return Traced(ReadField(policy, response, kLinuxPrefix + key, out, true));
}

StatusCode PolicyLogging::ReadLinuxU64(const Value::Map& policy, Value::Map& response,
                                       const std::string& key, uint64_t& out) {
  return Traced(ReadField(policy, response, kLinuxPrefix + key, out, true));
}

StatusCode PolicyLogging::ReadLinuxS64(const Value::Map& policy, Value::Map& response,
                                       const std::string& key, int64_t& out) {
  return Traced(ReadField(policy, response, kLinuxPrefix + key, out, true));
}

StatusCode PolicyLogging::ReadLinuxUnicodeString(const Value::Map& policy, Value::Map& response,
                                                 const std::string& key, UnicodeString& out) {
  return Traced(ReadField(policy, response, kLinuxPrefix + key, out, true));
}

StatusCode PolicyLogging::ReadDiagnosticString(const Value::Map& policy, Value::Map& response,
                                               const std::string& key, std::string& out) {
  return Traced(ReadField(policy, response, kDiagnosticPrefix + key, out, true));
}

StatusCode PolicyLogging::ReadDiagnosticU64(const Value::Map& policy, Value::Map& response,
                                            const std::string& key, uint64_t& out) {
  return Traced(ReadField(policy, response, kDiagnosticPrefix + key, out, true));
}

StatusCode PolicyLogging::ReadDiagnosticU8(const Value::Map& policy, Value::Map& response,
                                           const std::string& key, uint8_t& out) {
  return Traced(ReadField(policy, response, kDiagnosticPrefix + key, out, true));
}

StatusCode PolicyLogging::ReadGlobalBool(const Value::Map& policy, Value::Map& response,
                                         const std::string& key, bool& out, bool reportMissing) {
  return Traced(ReadField(policy, response, GlobalKey(key), out, reportMissing));
}

StatusCode PolicyLogging::ReadGlobalU32(const Value::Map& policy, Value::Map& response,
                                        const std::string& key, uint32_t& out) {
  return Traced(ReadField(policy, response, GlobalKey(key), out, true));
}

StatusCode PolicyLogging::ReadGlobalU64(const Value::Map& policy, Value::Map& response,
                                        const std::string& key, uint64_t& out) {
  return Traced(ReadField(policy, response, GlobalKey(key), out, true));
}

StatusCode PolicyLogging::ReadGlobalObject(const Value::Map& policy, Value::Map& response,
                                           const std::string& key, Value::Map& out) {
  return Traced(ReadMap(policy, response, GlobalKey(key), out, true));
}

void PolicyLogging::CheckStrict(const Value::Map& policy, const std::string& key,
                                Value::Map& response) {
  std::string mode;
  if (policy.GetAtPath("inputs[0].policy.strict", mode) != StatusCode::Success) return;
  bool record = false;
  if (strcasecmp(mode.c_str(), "advanced") == 0) {
    record = true;
  } else if (strcasecmp(mode.c_str(), "normal") == 0) {
    record = true;
    for (const char* prefix : kNormalModeExempt) {
      if (key.rfind(prefix, 0) == 0) record = false;
    }
  } else if (strcasecmp(mode.c_str(), "false") != 0 && strcasecmp(mode.c_str(), "off") != 0) {
    NV_LOG(LogNotice, "Unknown strict mode (%s), ignoring", mode.c_str());
  }
  if (!record) return;
  PolicyResponse::SetActionStatus(response, PolicyAction::LoadConfig,
                                  "Strict mode failure, missing " + key,
                                  PolicyResponseStatus::Warning);
}
