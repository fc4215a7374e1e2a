#include "ArtifactFixture.h"

#include "FilterListLoad.h"
#include "InstallPaths.h"

ArtifactFixtureBase::ArtifactFixtureBase() {
  FilterLib::InstallFilterListLoader();
  InstallLib::SetInstallRoot(root.Path());
  global.baseUrls = {server.Url()};
  global.relativeUrl = "/manifest.zip";
  user.baseUrls = {server.Url()};
}

ArtifactFixtureBase::~ArtifactFixtureBase() { InstallLib::SetInstallRoot(""); }

std::shared_ptr<ArtifactManager> ArtifactFixtureBase::NewManager() {
  auto manager = std::make_shared<ArtifactManager>();
  manager->sourceConfig = [this](int32_t kind, ArtifactSourceConfig& out) {
    out = kind == 1 ? global : user;
    return StatusCode::Success;
  };
  manager->monotonicMs = [this] { return nowMs; };
  manager->monitorPolicy = [this] { return policy; };
  manager->retryPauseMs = 1;
  return manager;
}
