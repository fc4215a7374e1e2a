#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "EndUserNotification.h"
#include "Event.h"
#include "EventRecord.h"
#include "Mutex.h"
#include "RulesEngine.h"
#include "VM_Filter.h"
#include "Value.h"
#include "support/RecordingOutput.h"

// An engine whose notifications and response-thread hand-overs are recorded, and whose
// alerts reach a recording output.
class MatchFixture : public ::testing::Test {
 protected:
  struct Started {
    std::shared_ptr<RulesEngine::BehaviorRule> rule;
    std::shared_ptr<Value::Map> alert;
  };

  void SetUp() override {
    RulesEngine::Engine::Hooks hooks;
    hooks.notify = [this](const EndUserNotification::Request& request) {
      ScopedLock locked(mutex_);
      notifications.push_back(request);
      return StatusCode::Success;
    };
    hooks.startResponse = [this](const std::shared_ptr<RulesEngine::BehaviorRule>& rule,
                                 const std::shared_ptr<Value::Map>& alert) {
      ScopedLock locked(mutex_);
      started.push_back({rule, alert});
      return StatusCode::Success;
    };
    engine.SetHooks(std::move(hooks));
  }

  void Load(uint8_t kind, int32_t mode, const std::string& artifact) {
    RulesEngine::ResponseEntry entry;
    ASSERT_EQ(engine.LoadRules(artifact, kind, mode, entry), StatusCode::Success);
    ASSERT_EQ(entry.status, PolicyResponseStatus::Success) << entry.message;
  }

  static std::shared_ptr<const RulqLib::EventRecord> Record(const Event& event) {
    std::shared_ptr<RulqLib::EventRecord> record;
    EXPECT_EQ(event.BuildEventRecord(record, false), StatusCode::Success);
    return record;
  }

  static std::shared_ptr<ProcessEvent> Exec(const std::string& name, int32_t pid) {
    auto event = MakeProcessEvent(false);
    event->SetOpcode(5);
    event->SetPid(pid);
    event->SetProcessName(name);
    event->SetProcessPath(FileSystemPath("/usr/bin/" + name));
    event->SetUniquePid("entity-" + std::to_string(pid));
    event->SetTimestamp(133800000000000000ull);
    return event;
  }

  static RulqLib::QueryMatch Match(
      const std::string& id, std::vector<std::shared_ptr<const RulqLib::EventRecord>> events) {
    RulqLib::QueryMatch match;
    match.ruleId = id;
    for (size_t i = 0; i < events.size(); ++i) match.events.push_back({events[i], i});
    return match;
  }

  std::vector<EndUserNotification::Request> Notifications() {
    ScopedLock locked(mutex_);
    return notifications;
  }

  InstalledOutput output;
  RulesEngine::Engine engine;
  std::vector<EndUserNotification::Request> notifications;
  std::vector<Started> started;

 private:
  Mutex mutex_;
};
