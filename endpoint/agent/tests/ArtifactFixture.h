#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ArtifactManager.h"
#include "support/ArtifactServer.h"
#include "support/ScratchDir.h"

// A manager whose sources point at the test server, with an install root of its own.
class ArtifactFixtureBase {
 public:
  ArtifactFixtureBase();
  ~ArtifactFixtureBase();
  std::shared_ptr<ArtifactManager> NewManager();

  ScratchDir root;
  ArtifactServer server;
  ArtifactSourceConfig global{1};
  ArtifactSourceConfig user{2};
  // The applied policy as the monitor sees it: artifact updates granted.
  ArtifactManager::MonitorPolicyView policy{true, "1", "policy-1"};
  uint64_t nowMs = 1000000;
};
