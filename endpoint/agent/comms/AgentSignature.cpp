#include "AgentSignature.h"

#include <vector>

#include "CryptoLib.h"
#include "StringLib.h"
#include "TraceStatus.h"
#include "Value.h"

namespace AgentComms {

StatusCode VerifySigned(const std::string& keyDer, const Value::Map& document, Value::Map& data,
                        bool allowWithoutKey) {
  data.Clear();
  if (!document.Contains("signed")) NV_RETURN_TRACED(StatusCode::InvalidInput);
  Value::Map wrapper;
  StatusCode status = document.GetMap("signed", wrapper);
  if (status != StatusCode::Success) NV_RETURN_TRACED(status);
  std::string signatureText;
  std::string dataText;
  status = wrapper.GetString("signature", signatureText);
  if (status != StatusCode::Success) NV_RETURN_TRACED(status);
  status = wrapper.GetString("data", dataText);
  if (status != StatusCode::Success) NV_RETURN_TRACED(status);
  std::vector<uint8_t> payload;
  status = StringLib::Base64Decode(dataText, payload);
  if (status != StatusCode::Success) NV_RETURN_TRACED(status);
  if (keyDer.empty()) {
    if (!allowWithoutKey) NV_RETURN_TRACED(StatusCode::InvalidPublicKey);
  } else {
    std::vector<uint8_t> signature;
    status = StringLib::Base64Decode(signatureText, signature);
    if (status != StatusCode::Success) NV_RETURN_TRACED(status);
    const std::vector<uint8_t> key(keyDer.begin(), keyDer.end());
    status = CryptoLib::Instance().VerifySignatureDer(key, payload, signature);
    if (status != StatusCode::Success) NV_RETURN_TRACED(status);
  }
  Value::Map parsed;
  status = parsed.ParseJsonBytes(reinterpret_cast<const char*>(payload.data()), payload.size(), false);
  if (status != StatusCode::Success) NV_RETURN_TRACED(status);
  *data.Items() = std::move(*parsed.Items());
  return StatusCode::Success;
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
