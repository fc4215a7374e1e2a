#include "SignedInputs.h"

#include "KDSUtilities.h"
#include "PolicyConfig.h"
#include "TraceStatus.h"
#include "Value.h"
#include "VaultConfig.h"

namespace InstallLib {

bool GetSignedInputs(const Value::Map& configuration, std::string& keyDer) {
  keyDer.clear();
  // A key taken from data whose signature was never checked would let whoever wrote the
  // configuration choose the key for every later policy and action.
  if (!PolicyConfig::GetSignedInputs(configuration)) return false;
  Value::Map input;
  Value::Map data;
  std::string key;
  StatusCode status = configuration.GetMapFromArray("inputs", 0, input);
  if (status == StatusCode::Success)
    status = KDSUtilities::VerifySignedDocumentDer("", input, data, true);
  if (status == StatusCode::Success) status = KDSUtilities::SigningKeyOf(data, key);
  if (status != StatusCode::Success) {
    NV_TRACE_SET(status);
    return false;
  }
  keyDer = std::move(key);
  return !keyDer.empty();
}

void GetStoredSignedInputs(std::string& keyDer) {
  std::string text;
  std::string time;
  // The default configuration is not stored by a look: a fresh install holds no key.
  StatusCode status = VaultConfig::Instance().ReadStoredConfig(text, time);
  Value::Map configuration;
  if (status == StatusCode::Success) status = configuration.ParseJson(text, false);
  if (status != StatusCode::Success) {
    NV_TRACE_SET(status);
    return;
  }
  GetSignedInputs(configuration, keyDer);
}

}  // namespace InstallLib
