#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <sstream>
#include <thread>

#include "Client.h"
#include "FakeAgent.h"

namespace agent {

using namespace std::chrono_literals;

// Takes from both queues of a client for as long as it lives, as the service does.
class Collector {
 public:
  explicit Collector(V2& client, std::shared_ptr<trovex::Clock> clock) : clock_(std::move(clock)) {
    changes_ = std::thread([&] {
      while (!stop_) {
        if (auto c = client.UnitChanges().Receive(20ms)) Push(changeList_, *c);
      }
    });
    errors_ = std::thread([&] {
      while (!stop_) {
        if (auto e = client.Errors().Receive(20ms)) Push(errorList_, std::make_pair(*e, clock_->Now()));
      }
    });
  }
  ~Collector() {
    stop_ = true;
    changes_.join();
    errors_.join();
  }

  std::vector<UnitChanged> WaitChanges(size_t n) { return Wait(changeList_, n); }
  std::vector<std::pair<Error, trovex::Clock::TimePoint>> WaitErrors(size_t n) { return Wait(errorList_, n); }
  // The errors once done holds for them, or what there is after 10 seconds.
  std::vector<std::pair<Error, trovex::Clock::TimePoint>> WaitErrorsUntil(
      const std::function<bool(const std::vector<std::pair<Error, trovex::Clock::TimePoint>>&)>& done) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, 10s, [&] { return done(errorList_); });
    return errorList_;
  }
  size_t ErrorCount() {
    std::lock_guard lock(mutex_);
    return errorList_.size();
  }
  size_t ChangeCount() {
    std::lock_guard lock(mutex_);
    return changeList_.size();
  }

 private:
  template <class T>
  void Push(std::vector<T>& list, T value) {
    std::lock_guard lock(mutex_);
    list.push_back(std::move(value));
    changed_.notify_all();
  }
  template <class T>
  std::vector<T> Wait(std::vector<T>& list, size_t n) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, 10s, [&] { return list.size() >= n; });
    return list;
  }

  std::shared_ptr<trovex::Clock> clock_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<UnitChanged> changeList_;
  std::vector<std::pair<Error, trovex::Clock::TimePoint>> errorList_;
  std::thread changes_;
  std::thread errors_;
};

// The client's view of a manual clock, counting the times it is read.
class CountingClock : public trovex::Clock {
 public:
  explicit CountingClock(std::shared_ptr<trovex::ManualClock> inner) : inner_(std::move(inner)) {}
  TimePoint Now() override {
    auto now = inner_->Now();
    std::lock_guard lock(mutex_);
    ++reads_;
    changed_.notify_all();
    return now;
  }
  std::shared_ptr<trovex::Timer> AfterFunc(std::chrono::nanoseconds d, std::function<void()> fn) override {
    auto timer = inner_->AfterFunc(d, std::move(fn));
    std::lock_guard lock(mutex_);
    armed_.push_back(d);
    changed_.notify_all();
    return timer;
  }
  // Waits until n timers of this duration were armed.
  bool WaitArmed(std::chrono::nanoseconds d, size_t n = 1) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 10s, [&] { return static_cast<size_t>(std::count(armed_.begin(), armed_.end(), d)) >= n; });
  }
  bool WaitReads(size_t n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 10s, [&] { return reads_ >= n; });
  }

 private:
  std::shared_ptr<trovex::ManualClock> inner_;
  std::mutex mutex_;
  std::condition_variable changed_;
  size_t reads_ = 0;
  std::vector<std::chrono::nanoseconds> armed_;
};

inline proto::UnitExpected UnitOf(const std::string& id, proto::UnitType type, uint64_t configIdx = 1) {
  proto::UnitExpected u;
  u.set_id(id);
  u.set_type(type);
  u.set_state(proto::HEALTHY);
  u.set_config_state_idx(configIdx);
  (*u.mutable_config()->mutable_source()->mutable_fields())["id"].set_string_value(id);
  return u;
}

inline proto::CheckinExpected ExpectedOf(std::vector<proto::UnitExpected> units) {
  proto::CheckinExpected m;
  for (auto& u : units) *m.add_units() = std::move(u);
  return m;
}

class ClientOverMTLS : public ::testing::Test {
 protected:
  void SetUp() override { Connect({}); }

  // Makes the agent and a client from its start-up message; the client is not started.
  void Connect(testpeer::FakeAgentOptions options,
               const std::function<void(proto::StartUpInfo&)>& change = {}) {
    // The collector takes from the client's queues: it goes first.
    collector_.reset();
    client_.reset();
    agent_.reset();
    options.clock = clock_;
    agent_ = std::make_unique<testpeer::FakeAgent>(options);
    proto::StartUpInfo info = agent_->StartUpInfo();
    if (change) change(info);
    std::istringstream in(info.SerializeAsString());
    NewV2Result made = NewV2FromReader(in, "frame-symbolizer", {{"commit", "abc"}}, "hash", {WithClock(clientClock_)});
    ASSERT_FALSE(made.error) << made.error.Message();
    client_ = made.client;
    collector_ = std::make_unique<Collector>(*client_, clock_);
  }

  void Start() { ASSERT_FALSE(client_->Start(trovex::Context::Background())); }

  void TearDown() override {
    if (client_) client_->Stop();
    collector_.reset();
    if (agent_) {
      EXPECT_EQ(agent_->Surprises(), std::vector<std::string>{});
    }
    client_.reset();
    agent_.reset();
  }

  // True when no further CheckinObserved arrives for a moment of real time.
  bool Quiet(size_t count) {
    return !agent_->WaitObserved(count + 1, 200ms);
  }

  std::shared_ptr<trovex::ManualClock> clock_ = std::make_shared<trovex::ManualClock>();
  std::shared_ptr<CountingClock> clientClock_ = std::make_shared<CountingClock>(clock_);
  std::unique_ptr<testpeer::FakeAgent> agent_;
  std::shared_ptr<V2> client_;
  std::unique_ptr<Collector> collector_;
};

}  // namespace agent
