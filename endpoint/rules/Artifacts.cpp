#include "Artifacts.h"

#include <vector>

#include "Mutex.h"
#include "TraceStatus.h"
#include "YaraLib.h"

namespace {

struct ArtifactsState {
  Mutex mutex;
  std::shared_ptr<YaraLoader> loader;
};
ArtifactsState& GetArtifactsState() {
  static auto* state = new ArtifactsState();
  return *state;
}

class NoCompiler : public YaraLoader {
 public:
  StatusCode LoadRules(const Sources&, const std::string&, RuleSetRef&,
                       std::string& error) override {
    error = "Failed to load malware signatures";
    NV_RETURN_TRACED(StatusCode::NotSupported);
  }
  void UnloadRuleSet(const RuleSetRef&) override {}
};

std::shared_ptr<YaraLoader> Loader() {
  ArtifactsState& state = GetArtifactsState();
  ScopedLock locked(state.mutex);
  if (!state.loader) state.loader = std::make_shared<NoCompiler>();
  return state.loader;
}

}  // namespace


namespace YaraLib {

void SetLoader(std::shared_ptr<YaraLoader> loader) {
  ArtifactsState& state = GetArtifactsState();
  ScopedLock locked(state.mutex);
  state.loader = std::move(loader);
}

StatusCode LoadRules(const YaraLoader::Sources& sources, const std::string& context,
                     RuleSetRef& out, std::string& error) {
  return Loader()->LoadRules(sources, context, out, error);
}

void UnloadRuleSet(const RuleSetRef& ref) { Loader()->UnloadRuleSet(ref); }

}  // namespace YaraLib
