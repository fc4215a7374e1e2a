// Any bytes as the global configuration artifact are merged into the full policy fixture: the
// merge ends with 0 and leaves a document that still writes as JSON. Dynamic entries may set or
// clear any path, "global" and "inputs" included.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "FilterListLoad.h"
#include "PolicyConfig.h"
#include "PolicyHooks.h"
#include "ScriptedArtifacts.h"
#include "Value.h"

namespace {

std::string ReadFixture() {
  std::ifstream in(NORVANE_SOURCE_DIR "/endpoint/agent/policy/tests/data/policy-full.json");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string fixture = ReadFixture();
  static const std::shared_ptr<ScriptedArtifacts> artifacts = [] {
    auto scripted = std::make_shared<ScriptedArtifacts>();
    PolicyHooks hooks;
    hooks.artifacts = scripted;
    PolicyConfig::SetHooks(hooks);
    FilterLib::InstallFilterListLoader();
    return scripted;
  }();
  if (size > 65536) return 0;
  Value::Map policy;
  if (policy.ParseJson(fixture, false) != StatusCode::Success) abort();
  // An empty artifact reads as none; the bytes must reach the parser.
  std::string content(reinterpret_cast<const char*>(data), size);
  if (content.empty()) content = " ";
  artifacts->SetGlobalConfiguration(content);
  if (PolicyConfig::MergeGlobalConfiguration(policy) != StatusCode::Success) abort();
  const std::string json = policy.ToJson();
  if (json.empty() || json.front() != '{') abort();
  return 0;
}
