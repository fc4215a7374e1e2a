#include <vector>

#include "ArtifactContents.h"
#include "FilterList.h"
#include "Log.h"
#include "RwLock.h"
#include "Value.h"

namespace {

struct ValidatorRegistry {
  RwLock lock;
  std::vector<ArtifactValidator> validators;
};

ValidatorRegistry& GlobalValidatorRegistry() {
  static auto* registry = new ValidatorRegistry();
  return *registry;
}

ValidatorRegistry& UserValidatorRegistry() {
  static auto* registry = new ValidatorRegistry();
  return *registry;
}

StatusCode RunValidatorRegistry(ValidatorRegistry& registry, const ArtifactContents& contents,
                                const char* kindWord) {
  ReadLocked hold(registry.lock);
  for (ArtifactValidator validator : registry.validators) {
    if (validator == nullptr) {
      NV_TRACE_SET(StatusCode::InvalidOrUnloadableFunction);
      return StatusCode::InvalidOrUnloadableFunction;
    }
    std::string error;
    const StatusCode status = validator(contents, error);
    if (status != StatusCode::Success) {
      NV_LOG(LogError, "%s artifact validation failed: %s", kindWord, error.c_str());
      return status;
    }
  }
  return StatusCode::Success;
}

StatusCode CheckKindContents(ValidatorRegistry& registry, const ArtifactContents& contents,
                             const char* kindWord, const char* exceptionList,
                             const char* trustList) {
  StatusCode status = RunValidatorRegistry(registry, contents, kindWord);
  if (status != StatusCode::Success) return status;
  status = Artifacts::ValidateFilterList(contents, exceptionList, false);
  if (status != StatusCode::Success) {
    NV_LOG(LogError, "%s artifact validation failed: invalid exception list", kindWord);
    return status;
  }
  status = Artifacts::ValidateFilterList(contents, trustList, true);
  if (status != StatusCode::Success) {
    NV_LOG(LogError, "%s artifact validation failed: invalid trust list", kindWord);
    return status;
  }
  return StatusCode::Success;
}

}  // namespace

namespace Artifacts {

StatusCode RegisterGlobalArtifactValidator(ArtifactValidator validator) {
  ValidatorRegistry& registry = GlobalValidatorRegistry();
  WriteLocked hold(registry.lock);
  registry.validators.push_back(validator);
  return StatusCode::Success;
}

StatusCode RegisterUserArtifactValidator(ArtifactValidator validator) {
  ValidatorRegistry& registry = UserValidatorRegistry();
  WriteLocked hold(registry.lock);
  registry.validators.push_back(validator);
  return StatusCode::Success;
}

StatusCode ValidateContents(int32_t kind, const ArtifactContents& contents) {
  switch (kind) {
    case 1:
      return CheckKindContents(GlobalValidatorRegistry(), contents, "Global",
                               "global-exceptionlist-linux", "global-trustlist-linux-v1");
    case 2:
      return CheckKindContents(UserValidatorRegistry(), contents, "User",
                               "endpoint-exceptionlist-linux-v1", "endpoint-trustlist-linux-v1");
    case 0:
      NV_TRACE_SET(StatusCode::UnexpectedFailure);
      return StatusCode::UnexpectedFailure;
    default:
      return StatusCode::Success;
  }
}

StatusCode ValidateFilterList(const ArtifactContents& contents, const std::string& identifier,
                              bool optional) {
  const auto found = contents.find(identifier);
  StatusCode status = StatusCode::Success;
  if (found == contents.end()) {
    if (optional) return StatusCode::Success;
    status = StatusCode::InvalidState;
  } else {
    Value::Map document;
    status = document.ParseJsonBuffer(found->second, false);
    if (status == StatusCode::Success) {
      FilterLib::FilterList scratch;
      status = scratch.Load(document);
      scratch.Clear();
    }
  }
  if (status != StatusCode::Success) {
    NV_TRACE_SET(status);
    NV_LOG(LogError, "Failed to validate filter list: %d", static_cast<int32_t>(status));
  }
  return status;
}

}  // namespace Artifacts
