#include "PolicyTestSupport.h"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "FilterListLoad.h"

#include "Policy.h"
#include "PolicyConfig.h"
#include "PolicyResponse.h"
#include "ScriptedArtifacts.h"
#include "StringLib.h"

namespace PolicyTestSupport {
namespace {

std::string PublicDerOf(EVP_PKEY* key) {
  unsigned char* der = nullptr;
  const int length = i2d_PUBKEY(key, &der);
  if (length <= 0) return std::string();
  std::string out(reinterpret_cast<const char*>(der), static_cast<size_t>(length));
  OPENSSL_free(der);
  return out;
}

struct Signer {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  std::string der = PublicDerOf(key);
};

Signer& GetSigner() {
  static auto* signer = new Signer();
  return *signer;
}

StatusCode SignText(const std::string& text, std::string& signatureBase64) {
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  size_t length = 0;
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  bool ok = EVP_DigestSignInit(context, nullptr, EVP_sha256(), nullptr, GetSigner().key) == 1 &&
            EVP_DigestSign(context, nullptr, &length, bytes, text.size()) == 1;
  std::vector<uint8_t> signature(length);
  ok = ok && EVP_DigestSign(context, signature.data(), &length, bytes, text.size()) == 1;
  EVP_MD_CTX_free(context);
  if (!ok) return StatusCode::UnexpectedFailure;
  return StringLib::Base64Encode(signature.data(), length, signatureBase64);
}

template <int Index>
StatusCode Filler(const std::shared_ptr<const PolicySection>&, const ArtifactMap&,
                  Value::Map& response) {
  RecordActionsOf(PolicyConfig::kComponentOrder[Index], response);
  return StatusCode::Success;
}

template <int... I>
void FillEach(std::integer_sequence<int, I...>) {
  const ConfigureCallback fillers[] = {&Filler<I>...};
  for (int i = 0; i < PolicyConfig::kComponentCount; ++i) {
    // AlreadyExists for the slots a component holds.
    PolicyConfig::RegisterConfigurationCallback(PolicyConfig::kComponentOrder[i], fillers[i]);
  }
}

}  // namespace

const std::string& PublicKeyDer() { return GetSigner().der; }

std::string OtherPublicKeyDer() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  std::string der = PublicDerOf(key);
  EVP_PKEY_free(key);
  return der;
}

StatusCode Sign(Value::Map& configuration) {
  Value::Map data;
  std::string key;
  StatusCode status = StringLib::Base64Encode(PublicKeyDer().data(), PublicKeyDer().size(), key);
  if (status != StatusCode::Success) return status;
  data.SetString("signing_key", key);
  const std::string text = data.ToJson();
  std::string dataBase64, signatureBase64;
  status = StringLib::Base64Encode(text.data(), text.size(), dataBase64);
  if (status == StatusCode::Success) status = SignText(text, signatureBase64);
  if (status != StatusCode::Success) return status;
  size_t inputs = 0;
  if (configuration.GetVectorSize("inputs", inputs) != StatusCode::Success || inputs == 0) {
    Value::Map input;
    configuration.Remove("inputs");
    status = configuration.AppendMap("inputs", input);
    if (status != StatusCode::Success) return status;
  }
  status = configuration.SetAtPath("inputs[0].signed.data", true, std::string_view(dataBase64));
  if (status != StatusCode::Success) return status;
  return configuration.SetAtPath("inputs[0].signed.signature", true,
                                 std::string_view(signatureBase64));
}

void UseQuickHooks(std::shared_ptr<ArtifactsPort> artifacts) {
  PolicyHooks hooks;
  hooks.artifacts = artifacts ? std::move(artifacts) : std::make_shared<ScriptedArtifacts>();
  hooks.agentConnected = [] { return true; };
  hooks.timings.connectivityStepMs = 1;
  hooks.timings.userDownloadPauseMs = 1;
  PolicyConfig::SetHooks(std::move(hooks));
  // The list artifacts compile as in the service.
  FilterLib::InstallFilterListLoader();
}

void RecordActionsOf(const std::string& component, Value::Map& response) {
  for (PolicyAction action : PolicyResponse::ComponentActions(component)) {
    PolicyResponse::SetActionStatus(response, action, "configured by " + component,
                                    PolicyResponseStatus::Success);
  }
}

void FillEmptySlots() { FillEach(std::make_integer_sequence<int, PolicyConfig::kComponentCount>()); }

StatusCode SignAndApply(const Value::Map& configuration, Value::Map& applied,
                        std::shared_ptr<ArtifactsPort> artifacts) {
  UseQuickHooks(std::move(artifacts));
  FillEmptySlots();
  Value::Map copy;
  StatusCode status = copy.CopyFrom(configuration);
  if (status == StatusCode::Success) status = Sign(copy);
  if (status != StatusCode::Success) return status;
  status = PolicyConfig::ApplyInitialConfig(copy, nullptr);
  Value::Map document;
  PolicyConfig::CopyPolicy(document);
  Value::Map found;
  if (document.GetAtPath("Zivededi.policy.applied", found) == StatusCode::Success) {
    applied.CopyFrom(found);
  }
  return status;
}

void ResetCore() {
  Policy::Stop();
  Policy::Start();
}

std::string ActionMessage(const Value::Map& response, const std::string& action) {
  Value::Map entry;
  for (size_t i = 0; response.GetMapFromArray("actions", i, entry) == StatusCode::Success; ++i) {
    std::string name, message;
    entry.GetString("name", name);
    if (name != action) continue;
    entry.GetString("message", message);
    return message;
  }
  return "(none)";
}

}  // namespace PolicyTestSupport
