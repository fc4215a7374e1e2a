#include "Artifacts.h"

#include <vector>

#include "Mutex.h"
#include "TraceStatus.h"
#include "YaraLib.h"

namespace {

struct ArtifactsState {
  Mutex mutex;
  std::vector<Artifacts::Validator> validators;
  ArtifactSet current;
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

namespace Artifacts {

StatusCode RegisterGlobalArtifactValidator(Validator validator) {
  if (!validator) NV_RETURN_TRACED(StatusCode::InvalidParameter);
  ArtifactsState& state = GetArtifactsState();
  ScopedLock locked(state.mutex);
  state.validators.push_back(std::move(validator));
  return StatusCode::Success;
}

StatusCode ValidateGlobalArtifacts(const ArtifactSet& candidate) {
  std::vector<Validator> validators;
  {
    ArtifactsState& state = GetArtifactsState();
    ScopedLock locked(state.mutex);
    validators = state.validators;
  }
  for (const Validator& validator : validators) {
    const StatusCode status = validator(candidate);
    if (status != StatusCode::Success) NV_RETURN_TRACED(status);
  }
  return StatusCode::Success;
}

void SetCurrent(ArtifactSet artifacts) {
  ArtifactsState& state = GetArtifactsState();
  ScopedLock locked(state.mutex);
  state.current = std::move(artifacts);
}

ArtifactSet Current() {
  ArtifactsState& state = GetArtifactsState();
  ScopedLock locked(state.mutex);
  return state.current;
}

}  // namespace Artifacts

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
