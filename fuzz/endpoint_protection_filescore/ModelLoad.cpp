#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "ArtifactContents.h"
#include "FilterListLoad.h"
#include "MalwareModel.h"
#include "PolicyResponse.h"
#include "Value.h"

namespace {

void ModelLoadCheck(bool condition) {
  if (!condition) abort();
}

std::string RecordedMessage(const Value::Map& response) {
  Value::Map entry;
  std::string message;
  if (response.GetMapFromArray("actions", 0, entry) == StatusCode::Success) {
    entry.GetString("message", message);
  }
  return message;
}

}  // namespace

// The first byte picks the artifact the rest replaces: the model, one of its lists or the user
// blocklist. The load either succeeds with a model or fails with that artifact's message and no
// model; nothing else is possible.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool installed = [] {
    FilterLib::InstallFilterListLoader();
    return true;
  }();
  (void)installed;
  if (size == 0) return 0;
  const MalwareModelNames& names = MalwareModelNames::Production();
  ArtifactContents artifacts;
  artifacts[names.model] = Buffer(R"({"identifier":"m","version":"1"})");
  artifacts[names.exceptionList] = Buffer(R"({"entries":[]})");
  artifacts[names.blocklist] = Buffer(R"({"entries":[]})");
  artifacts[kGlobalExceptionListArtifact] = Buffer(R"({"entries":[]})");
  artifacts[kGlobalTrustListArtifact] = Buffer(R"({"entries":[]})");
  artifacts[kUserBlocklistArtifact] = Buffer(R"({"entries":[]})");
  const char* targets[] = {names.model, names.exceptionList, names.blocklist,
                           kUserBlocklistArtifact};
  const char* failures[] = {nullptr, "Failed to load exceptionlist for executable model",
                            "Failed to load blocklist for executable model",
                            "Failed to load user blocklist"};
  const size_t pick = data[0] % 4;
  Buffer content;
  content.Assign(data + 1, size - 1);
  artifacts[targets[pick]] = content;

  MalwareModelSpec spec =
      MalwareModelSpec::For(names, PolicyAction::ConfigureMalware);
  spec.enabled = true;
  spec.userBlocklist = true;
  std::shared_ptr<MalwareModel> out;
  Value::Map response;
  FileClassifier::LoadModel(out, response, spec, artifacts);
  const std::string message = RecordedMessage(response);
  if (out != nullptr) {
    ModelLoadCheck(message == "Successfully loaded malware model");
    ModelLoadCheck(out->threshold == 0.0);
    return 0;
  }
  const std::string suffix = "; missing or invalid malware artifacts";
  ModelLoadCheck(message.size() > suffix.size() &&
                 message.compare(message.size() - suffix.size(), suffix.size(), suffix) == 0);
  const std::string cause = message.substr(0, message.size() - suffix.size());
  if (pick == 0) {
    ModelLoadCheck(cause == "Failed to deserialize model (endpointelf-v1-model)" ||
                   cause == "No model identifier" || cause == "No model version");
  } else {
    ModelLoadCheck(cause == failures[pick]);
  }
  return 0;
}
