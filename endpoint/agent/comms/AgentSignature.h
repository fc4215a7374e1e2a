#pragma once

#include <string>

#include "StatusCode.h"

namespace Value {
class Map;
}

namespace AgentComms {

// Opens document's {"signed": {"data": <Base64 JSON>, "signature": <Base64>}} with a DER
// SubjectPublicKeyInfo key; the signature covers the decoded data bytes (SHA-256). With an
// empty key the data is taken unchecked only when allowWithoutKey is set. InvalidInput without
// a "signed" block.
StatusCode VerifySigned(const std::string& keyDer, const Value::Map& document, Value::Map& data,
                        bool allowWithoutKey);

// The key that signs the next configurations: "signing_key" of the signed data, Base64 DER;
// empty when absent, InvalidPublicKey when it is no public key.
StatusCode SigningKeyOf(const Value::Map& data, std::string& keyDer);

}  // namespace AgentComms
