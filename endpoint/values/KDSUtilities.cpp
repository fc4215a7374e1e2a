#include "KDSUtilities.h"

#include <vector>

#include "AgentGlobals.h"
#include "CryptoLib.h"
#include "Hash.h"
#include "Log.h"
#include "StringLib.h"
#include "TraceStatus.h"
#include "Value.h"

namespace KDSUtilities {

std::string MakeEntityId(int32_t pid, int64_t startSeconds, uint64_t /*startNanoseconds*/) {
  const std::string agentId = AgentGlobals::Instance().AgentId.Get();
  uint8_t tail[12];
  const uint32_t pidBits = static_cast<uint32_t>(pid);
  const uint64_t secondBits = static_cast<uint64_t>(startSeconds);
  for (int i = 0; i < 4; ++i) tail[i] = static_cast<uint8_t>(pidBits >> (8 * i));
  for (int i = 0; i < 8; ++i) tail[4 + i] = static_cast<uint8_t>(secondBits >> (8 * i));

  const std::shared_ptr<Hash> hash = PlatformHash::CreateSha256();
  std::string digest;
  StatusCode status = hash->Update(agentId.data(), agentId.size());
  if (status == StatusCode::Success) status = hash->Update(tail, sizeof tail);
  if (status == StatusCode::Success) status = hash->Final(digest);
  std::string text;
  if (status == StatusCode::Success) status = StringLib::Base64Encode(digest.data(), 16, text);
  if (status != StatusCode::Success) {
    NV_TRACE_CLEANUP(status);
    return std::string();
  }
  text.resize(22);
  return text;
}

namespace {

using Verifier = StatusCode (*)(const std::string& key, const std::vector<uint8_t>& payload,
                                const std::vector<uint8_t>& signature);

StatusCode OpenSigned(const std::string& key, Verifier verify, const Value::Map& document,
                      Value::Map& data, bool allowUnsigned) {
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

  // The payload reaches the JSON reader only once its signature holds.
  if (key.empty()) {
    if (!allowUnsigned) NV_RETURN_TRACED(StatusCode::InvalidPublicKey);
    NV_LOG(LogWarning, "Accepting a signed document without checking its signature: no key");
  } else {
    std::vector<uint8_t> signature;
    status = StringLib::Base64Decode(signatureText, signature);
    if (status != StatusCode::Success) NV_RETURN_TRACED(status);
    status = verify(key, payload, signature);
    if (status != StatusCode::Success) NV_RETURN_TRACED(status);
  }

  Value::Map parsed;
  status = parsed.ParseJsonBytes(reinterpret_cast<const char*>(payload.data()), payload.size(),
                                 false);
  if (status != StatusCode::Success) NV_RETURN_TRACED(status);
  *data.Items() = std::move(*parsed.Items());
  return StatusCode::Success;
}

}  // namespace

StatusCode VerifySignedDocument(const std::string& publicKeyPem, const Value::Map& document,
                                Value::Map& data, bool allowUnsigned) {
  return OpenSigned(
      publicKeyPem,
      [](const std::string& key, const std::vector<uint8_t>& payload, const std::vector<uint8_t>& signature) {
        return CryptoLib::Instance().VerifySignature(key, payload, signature);
      },
      document, data, allowUnsigned);
}

StatusCode VerifySignedDocumentDer(const std::string& publicKeyDer, const Value::Map& document,
                                   Value::Map& data, bool allowUnsigned) {
  return OpenSigned(
      publicKeyDer,
      [](const std::string& key, const std::vector<uint8_t>& payload, const std::vector<uint8_t>& signature) {
        return CryptoLib::Instance().VerifySignatureDer(std::vector<uint8_t>(key.begin(), key.end()), payload,
                                                        signature);
      },
      document, data, allowUnsigned);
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

}  // namespace KDSUtilities
