#pragma once

#include <cstdint>
#include <string>

#include "LoggingConfig.h"
#include "PolicySection.h"

class UnicodeString;

// Section "logging": the level of "file" from the management agent's setting, then a level
// per handler from the endpoint policy's advanced settings. The typed field readers that every
// section reader uses live here too: each looks one dotted key up, logs whether it was found
// and hands a missing reported key to the strict-mode check. All return InvalidConfiguration
// for a missing or unusable value and then leave `out` as it was.
class PolicyLogging : public PolicySectionOf<PolicyLogging> {
 public:
  PolicyLogging() : PolicySectionOf("logging") {}

  using PolicySection::Read;
  StatusCode Read(const Value::Map& policy, Value::Map& response, const ParsedPolicy* parsed,
                  const ArtifactMap& artifacts) override;

  // Handler name to level text, as the policy writes it; Logging::Configure checks them.
  LoggingConfig levels;

  // One level text: FeatureIsDisabled for "false" or "off" (any case), InvalidConfiguration
  // when missing; `out` is set only on success. `linuxForm` puts the key under the Linux prefix.
  static StatusCode ReadLoggingLevel(const Value::Map& policy, Value::Map& response,
                                     const std::string& key, std::string& out, bool linuxForm);

  static StatusCode ReadString(const Value::Map& policy, Value::Map& response,
                               const std::string& key, std::string& out, bool reportMissing);
  static StatusCode ReadUnicodeString(const Value::Map& policy, Value::Map& response,
                                      const std::string& key, UnicodeString& out);
  static StatusCode ReadBool(const Value::Map& policy, Value::Map& response,
                             const std::string& key, bool& out, bool reportMissing);
  static StatusCode ReadU8(const Value::Map& policy, Value::Map& response, const std::string& key,
                           uint8_t& out);
  static StatusCode ReadS16(const Value::Map& policy, Value::Map& response,
                            const std::string& key, int16_t& out);
  static StatusCode ReadU32(const Value::Map& policy, Value::Map& response,
                            const std::string& key, uint32_t& out, bool reportMissing);
  static StatusCode ReadU64(const Value::Map& policy, Value::Map& response,
                            const std::string& key, uint64_t& out, bool reportMissing);
  // The sub-document is shared with the policy, not copied.
  static StatusCode ReadObject(const Value::Map& policy, Value::Map& response,
                               const std::string& key, Value::Map& out, bool reportMissing);

  // "inputs[0].policy.linux." before the key.
  static StatusCode ReadLinuxString(const Value::Map& policy, Value::Map& response,
                                    const std::string& key, std::string& out, bool reportMissing);
  static StatusCode ReadLinuxBool(const Value::Map& policy, Value::Map& response,
                                  const std::string& key, bool& out, bool reportMissing);
  static StatusCode ReadLinuxU32(const Value::Map& policy, Value::Map& response,
                                 const std::string& key, uint32_t& out);
  static StatusCode ReadLinuxU64(const Value::Map& policy, Value::Map& response,
                                 const std::string& key, uint64_t& out);
  static StatusCode ReadLinuxS64(const Value::Map& policy, Value::Map& response,
                                 const std::string& key, int64_t& out);
  static StatusCode ReadLinuxUnicodeString(const Value::Map& policy, Value::Map& response,
                                           const std::string& key, UnicodeString& out);
  // "diagnostic.linux." before the key.
  static StatusCode ReadDiagnosticString(const Value::Map& policy, Value::Map& response,
                                         const std::string& key, std::string& out);
  static StatusCode ReadDiagnosticU64(const Value::Map& policy, Value::Map& response,
                                      const std::string& key, uint64_t& out);
  static StatusCode ReadDiagnosticU8(const Value::Map& policy, Value::Map& response,
                                     const std::string& key, uint8_t& out);
  // "global.linux", then "." and the key unless the key is empty.
  static StatusCode ReadGlobalBool(const Value::Map& policy, Value::Map& response,
                                   const std::string& key, bool& out, bool reportMissing);
  static StatusCode ReadGlobalU32(const Value::Map& policy, Value::Map& response,
                                  const std::string& key, uint32_t& out);
  static StatusCode ReadGlobalU64(const Value::Map& policy, Value::Map& response,
                                  const std::string& key, uint64_t& out);
  static StatusCode ReadGlobalObject(const Value::Map& policy, Value::Map& response,
                                     const std::string& key, Value::Map& out);

  // Records a load_config warning for a missing key when "inputs[0].policy.strict" asks for it.
  static void CheckStrict(const Value::Map& policy, const std::string& key, Value::Map& response);
};
