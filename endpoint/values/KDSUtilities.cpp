#include "KDSUtilities.h"

#include <openssl/evp.h>

#include <vector>

#include "AgentGlobals.h"
#include "CryptoLib.h"
#include "Hash.h"
#include "Log.h"
#include "StringLib.h"
#include "TraceStatus.h"
#include "Value.h"

namespace KDSUtilities {

namespace {

// The digest state after the agent id is kept per thread, so that only the pid and the start
// second are hashed for each process.
class EntityIdHasher {
 public:
  EntityIdHasher() : prefix_(EVP_MD_CTX_new()), work_(EVP_MD_CTX_new()) {}
  ~EntityIdHasher() {
    EVP_MD_CTX_free(prefix_);
    EVP_MD_CTX_free(work_);
  }
  EntityIdHasher(const EntityIdHasher&) = delete;
  EntityIdHasher& operator=(const EntityIdHasher&) = delete;

  StatusCode Make(const uint8_t (&tail)[12], std::string& digest) {
    if (prefix_ == nullptr || work_ == nullptr) NV_RETURN_TRACED(StatusCode::OutOfMemory);
    const LockedString& agentId = AgentGlobals::Instance().AgentId;
    // The version is read before the text: a change in between only prepares the state again.
    const uint64_t version = agentId.Version();
    if (!prepared_ || version != version_) {
      prepared_ = false;
      const std::string text = agentId.Get();
      if (EVP_DigestInit_ex(prefix_, EVP_sha256(), nullptr) != 1 ||
          EVP_DigestUpdate(prefix_, text.data(), text.size()) != 1)
        NV_RETURN_TRACED(StatusCode::UnexpectedFailure);
      prepared_ = true;
      version_ = version;
    }
    unsigned char bytes[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_MD_CTX_copy_ex(work_, prefix_) != 1 ||
        EVP_DigestUpdate(work_, tail, sizeof tail) != 1 ||
        EVP_DigestFinal_ex(work_, bytes, &length) != 1 || length < 16)
      NV_RETURN_TRACED(StatusCode::UnexpectedFailure);
    digest.assign(reinterpret_cast<const char*>(bytes), length);
    return StatusCode::Success;
  }

 private:
  EVP_MD_CTX* prefix_;
  EVP_MD_CTX* work_;
  bool prepared_ = false;
  uint64_t version_ = 0;
};

StatusCode OneShotDigest(const uint8_t (&tail)[12], std::string& digest) {
  const std::string agentId = AgentGlobals::Instance().AgentId.Get();
  const std::shared_ptr<Hash> hash = PlatformHash::CreateSha256();
  StatusCode status = hash->Update(agentId.data(), agentId.size());
  if (status == StatusCode::Success) status = hash->Update(tail, sizeof tail);
  if (status == StatusCode::Success) status = hash->Final(digest);
  return status;
}

}  // namespace

std::string MakeEntityId(int32_t pid, int64_t startSeconds, uint64_t /*startNanoseconds*/) {
  uint8_t tail[12];
  const uint32_t pidBits = static_cast<uint32_t>(pid);
  const uint64_t secondBits = static_cast<uint64_t>(startSeconds);
  for (int i = 0; i < 4; ++i) tail[i] = static_cast<uint8_t>(pidBits >> (8 * i));
  for (int i = 0; i < 8; ++i) tail[4 + i] = static_cast<uint8_t>(secondBits >> (8 * i));

  thread_local EntityIdHasher hasher;
  std::string digest;
  StatusCode status = hasher.Make(tail, digest);
  if (status != StatusCode::Success) status = OneShotDigest(tail, digest);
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
