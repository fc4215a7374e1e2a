#include "AgentSignature.h"

#include "KDSUtilities.h"

namespace AgentComms {

StatusCode VerifySigned(const std::string& keyDer, const Value::Map& document, Value::Map& data,
                        bool allowWithoutKey) {
  return KDSUtilities::VerifySignedDocumentDer(keyDer, document, data, allowWithoutKey);
}

StatusCode SigningKeyOf(const Value::Map& data, std::string& keyDer) {
  return KDSUtilities::SigningKeyOf(data, keyDer);
}

}  // namespace AgentComms
