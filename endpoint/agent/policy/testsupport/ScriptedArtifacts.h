#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>

#include "PolicyHooks.h"

// An artifact manager with scripted user downloads: each call takes the next status, the last
// one repeats. The sets hold the six list artifacts, empty.
class ScriptedArtifacts : public ArtifactsPort {
 public:
  StatusCode CheckAvailability(std::string& version, ArtifactMap& artifacts, int32_t kind,
                               std::string& type) override {
    std::lock_guard<std::mutex> hold(mutex_);
    artifacts.clear();
    type = "stable";
    if (kind == kGlobalArtifacts) {
      if (!globalSet) return StatusCode::NotFound;
      version = "1.0.0";
      for (const char* name : {"global-exceptionlist-linux", "global-trustlist-linux-v1",
                               "global-eventfilterlist-linux-v1"}) {
        artifacts[name] = R"({"entries":[]})";
      }
      if (!globalConfiguration.empty()) artifacts["global-configuration-v1"] = globalConfiguration;
      return StatusCode::Success;
    }
    if (!userInstalled) return StatusCode::NotFound;
    version = "1.0.2";
    for (const char* name : {"endpoint-exceptionlist-linux-v1", "endpoint-eventfilterlist-linux-v1"}) {
      artifacts[name] = R"({"entries":[]})";
    }
    artifacts["endpoint-trustlist-linux-v1"] = userTrustList;
    return StatusCode::Success;
  }
  bool HasGlobalSet() override { return globalSet; }
  StatusCode InitializeDefaults(const std::string&) override { return StatusCode::Success; }
  StatusCode InitializeFromManifest(const std::string&) override {
    std::unique_lock<std::mutex> hold(mutex_);
    ++downloads;
    if (hangUserDownloads) {
      cancelWake_.wait_for(hold, std::chrono::seconds(30), [this] { return cancelled_; });
      return StatusCode::Canceled;
    }
    StatusCode status = StatusCode::Success;
    if (!userStatuses.empty()) {
      status = userStatuses.front();
      if (userStatuses.size() > 1) userStatuses.pop_front();
    }
    if (status == StatusCode::Success) userInstalled = true;
    return status;
  }
  StatusCode RemoveUserSet(bool& existed) override {
    std::lock_guard<std::mutex> hold(mutex_);
    existed = userInstalled;
    userInstalled = false;
    return StatusCode::Success;
  }
  StatusCode UpdateGlobalSet(const std::string&, const std::string&) override {
    return StatusCode::DownloadFailed;
  }
  std::string GetSnapshot() override { return ""; }
  std::string GetManifestType() override {
    std::lock_guard<std::mutex> hold(mutex_);
    return manifestType;
  }
  void WakeManifestMonitor() override { ++monitorWakes; }
  void SetGlobalEtag(const std::string& etag) override {
    if (etag.empty()) ++etagResets;
  }

  // Later user downloads hang until CancelDownloads, at most 30 seconds, and fail with Canceled.
  void HangUserDownloads() {
    std::lock_guard<std::mutex> hold(mutex_);
    hangUserDownloads = true;
    cancelled_ = false;
  }
  void CancelDownloads() override {
    std::lock_guard<std::mutex> hold(mutex_);
    cancelled_ = true;
    cancelWake_.notify_all();
  }

  // The statuses of the next user downloads; the count of downloads starts again.
  void ScriptUserDownloads(std::deque<StatusCode> statuses) {
    std::lock_guard<std::mutex> hold(mutex_);
    userStatuses = std::move(statuses);
    downloads = 0;
  }
  // The content of the user set's "endpoint-trustlist-linux-v1".
  std::string userTrustList = R"({"entries":[]})";
  // The content of "global-configuration-v1" in the global set; empty: none.
  void SetGlobalConfiguration(std::string content) {
    std::lock_guard<std::mutex> hold(mutex_);
    globalConfiguration = std::move(content);
  }
  void InstallUserSet() {
    std::lock_guard<std::mutex> hold(mutex_);
    userInstalled = true;
  }
  int Downloads() {
    std::lock_guard<std::mutex> hold(mutex_);
    return downloads;
  }

  std::atomic<bool> globalSet{true};
  std::atomic<int> etagResets{0};
  std::atomic<int> monitorWakes{0};
  void SetManifestType(std::string type) {
    std::lock_guard<std::mutex> hold(mutex_);
    manifestType = std::move(type);
  }

 private:
  std::mutex mutex_;
  std::condition_variable cancelWake_;
  bool hangUserDownloads = false;
  bool cancelled_ = false;
  bool userInstalled = false;
  std::string globalConfiguration;
  std::string manifestType = "stable";
  std::deque<StatusCode> userStatuses;
  int downloads = 0;
};
