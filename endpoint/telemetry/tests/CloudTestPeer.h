#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Certificates.h"
#include "CloudServices.h"
#include "support/ScratchDir.h"
#include "support/HttpTestServer.h"
#include "support/TestPki.h"

// A loopback HTTPS peer of the cloud services with a CA made for the test, which the process
// trusts as its only root while the peer lives, and a clock the test moves.
class CloudTestPeer {
 public:
  using Answer = std::function<HttpReply(const HttpSeen&)>;

  explicit CloudTestPeer(Answer initial = nullptr) : answer_(std::move(initial)) {
    const Issued ca = TestPki::MakeCa("Cloud Test CA");
    const Issued leaf = TestPki::MakeLeaf("127.0.0.1", ca);
    caPem = ca.certPem;
    chainPem_ = leaf.certPem + ca.certPem;
    keyPem_ = leaf.keyPem;
    const std::string bundle = dir.Put("roots.pem", ca.certPem);
    Certificates::SetRootSources({{bundle}, {}});
    Certificates::ClearSystemRoots();
    server = std::make_unique<HttpTestServer>(
        [this](const HttpSeen& seen, size_t) {
          Answer current;
          {
            std::lock_guard<std::mutex> hold(mutex_);
            current = answer_;
          }
          return current ? current(seen) : HttpReply{404, "", ""};
        },
        leaf.certPem + ca.certPem, leaf.keyPem);
  }
  ~CloudTestPeer() {
    server.reset();
    Certificates::SetRootSources({{}, {}});
    Certificates::ClearSystemRoots();
  }

  // Another server with the same certificate, answering from its own script.
  std::unique_ptr<HttpTestServer> AddServer(std::function<HttpReply(const HttpSeen&)> answer) {
    return std::make_unique<HttpTestServer>(
        [answer](const HttpSeen& seen, size_t) { return answer(seen); }, chainPem_, keyPem_);
  }

  void SetAnswer(Answer answer) {
    std::lock_guard<std::mutex> hold(mutex_);
    answer_ = std::move(answer);
  }
  void SetReply(int code, const std::string& body, int delayMs = 0) {
    SetAnswer([code, body, delayMs](const HttpSeen&) {
      if (delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
      return HttpReply{code, body, ""};
    });
  }

  // An environment whose clock is now and whose sample folder lies in the scratch folder.
  CloudServices::Environment Environment() {
    CloudServices::Environment environment;
    environment.monotonicMs = [this] { return now.load(); };
    environment.cacheDirectory = dir.Path();
    environment.defaultReputationUrl = server->Url();
    environment.workerWaitMs = 20;
    // A loaded machine can take seconds to answer on loopback; only the time-out test wants
    // the service's 2 s.
    environment.asyncTimeoutSeconds = 60;
    return environment;
  }

  ScratchDir dir;
  std::string caPem;
  std::atomic<uint64_t> now{10'000'000};
  std::unique_ptr<HttpTestServer> server;

 private:
  std::mutex mutex_;
  Answer answer_;
  std::string chainPem_;
  std::string keyPem_;
};

// A cloud deployment that looks up and whose lookups go to the peer under /api/.
inline void FillCloudSettings(PolicyCloudServices& settings, const CloudTestPeer& peer) {
  settings.cloud = true;
  settings.telemetry = true;
  settings.reputationService = true;
  settings.licenseUuid = "lic-1";
  settings.clusterUuid = "cluster-1";
  settings.clusterName = "prod";
  settings.reputationUrl = peer.server->Url() + "/api/";
  settings.productionCacheSize = 1204;
  settings.diagnosticCacheSize = 1024;
}

inline PolicyCloudServices CloudSettingsFor(const CloudTestPeer& peer) {
  PolicyCloudServices settings;
  FillCloudSettings(settings, peer);
  return settings;
}
