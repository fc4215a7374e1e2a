#include "PolicyHooks.h"

#include <mutex>

#include "Environment.h"

namespace {

std::mutex& HooksMutex() {
  static auto* mutex = new std::mutex();
  return *mutex;
}

PolicyHooks& Hooks() {
  static auto* hooks = new PolicyHooks();
  return *hooks;
}

}  // namespace

void ArtifactsPort::SetUserAgent(const std::string& text) {
  std::lock_guard<std::mutex> hold(userAgentMutex_);
  userAgent_ = text;
}

std::string ArtifactsPort::GetUserAgent() const {
  std::lock_guard<std::mutex> hold(userAgentMutex_);
  return userAgent_;
}

StatusCode ArtifactsPort::FindArtifact(const std::string& name, std::string& content) {
  for (int32_t kind : {kUserArtifacts, kGlobalArtifacts}) {
    std::string version, type;
    ArtifactMap artifacts;
    CheckAvailability(version, artifacts, kind, type);
    const auto found = artifacts.find(name);
    if (found == artifacts.end()) continue;
    content = found->second;
    return StatusCode::Success;
  }
  return StatusCode::NotFound;
}

namespace PolicyConfig {

void SetHooks(PolicyHooks hooks) {
  if (!hooks.artifacts) hooks.artifacts = std::make_shared<NoArtifactManager>();
  std::lock_guard<std::mutex> hold(HooksMutex());
  Hooks() = std::move(hooks);
}

bool RunsInKubernetes() {
  std::function<bool()> check;
  {
    std::lock_guard<std::mutex> hold(HooksMutex());
    check = Hooks().inKubernetes;
  }
  return check ? check() : Environment::IsInKubernetes();
}

PolicyHooks GetHooks() {
  std::lock_guard<std::mutex> hold(HooksMutex());
  return Hooks();
}

}  // namespace PolicyConfig
