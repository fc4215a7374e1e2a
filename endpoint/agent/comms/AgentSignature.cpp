#include "AgentSignature.h"

#include <vector>

#include "CryptoLib.h"
#include "KDSUtilities.h"
#include "StringLib.h"
#include "TraceStatus.h"
#include "Value.h"

namespace AgentComms {

StatusCode VerifySigned(const std::string& keyDer, const Value::Map& document, Value::Map& data,
                        bool allowWithoutKey) {
  return KDSUtilities::VerifySignedDocumentDer(keyDer, document, data, allowWithoutKey);
}

StatusCode SigningKeyOf(const Value::Map& data, std::string& keyDer) {
  keyDer.clear();
  std::string text;
  if (data.GetString("signing_key", text) != StatusCode::Success) return StatusCode::Success;
  std::vector<uint8_t> bytes;
  StatusCode status = StringLib::Base64Decode(text, bytes);
  if (status != StatusCode::Success) NV_RETURN_TRACED(StatusCode::InvalidPublicKey);
  status = CryptoLib::Instance().CheckPublicKeyDer(bytes);
  if (status != StatusCode::Success) NV_RETURN_TRACED(StatusCode::InvalidPublicKey);
  keyDer.assign(bytes.begin(), bytes.end());
  return StatusCode::Success;
}

}  // namespace AgentComms
