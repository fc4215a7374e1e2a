#include "KDSUtilities.h"
#include "Log.h"
#include "PolicyConfig.h"
#include "Value.h"

namespace PolicyConfig {

bool GetSignedInputs(const Value::Map& configuration) {
  Value::Map input;
  if (configuration.GetMapFromArray("inputs", 0, input) != StatusCode::Success) return false;
  Value::Map signedPart;
  if (input.GetMap("signed", signedPart) != StatusCode::Success) {
    NV_TRACE_SET(StatusCode::TheObjectIsNotSigned);
    return false;
  }
  // A stored copy whose signature was blanked proves nothing.
  std::string signature;
  if (signedPart.GetString("signature", signature) != StatusCode::Success || signature.empty()) {
    NV_TRACE_SET(StatusCode::TheObjectIsNotSigned);
    return false;
  }
  const PolicyHooks hooks = GetHooks();
  std::string key = hooks.verificationKey ? hooks.verificationKey() : std::string();
  Value::Map data;
  if (key.empty()) {
    // Before the channel holds a key, the signed data must carry the key it is signed with.
    StatusCode status = KDSUtilities::VerifySignedDocumentDer("", input, data, true);
    if (status == StatusCode::Success) status = KDSUtilities::SigningKeyOf(data, key);
    if (status != StatusCode::Success || key.empty()) {
      NV_TRACE_SET(StatusCode::InvalidPublicKey);
      return false;
    }
  }
  const StatusCode status = KDSUtilities::VerifySignedDocumentDer(key, input, data, false);
  if (status != StatusCode::Success) {
    NV_TRACE_SET(status);
    return false;
  }
  return true;
}

}  // namespace PolicyConfig
