#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "ProcessCache.h"
#include "ProcessOperationResponseAction.h"
#include "ResponseActions.h"
#include "ResponseActionsState.h"
#include "Value.h"
#include "support/ResponseActionsFixture.h"
#include "support/TestChildren.h"

namespace {

class ProcessOperationsTest : public ResponseActionsFixture {
 protected:
  // One handled action and the result map of its response.
  Value::Map Run(const std::string& command, uint64_t pid, const std::string& entityId = "", bool tree = false,
                 bool skipCritical = false) {
    const size_t before = installed.output->Documents().size();
    ProcessOperationResponseAction operation(cache);
    EXPECT_EQ(operation.Handle(command, "c", "op-1", entityId, 1700000000, pid, tree, skipCritical, true),
              StatusCode::Success);
    std::vector<Value::Map> documents = Responses();
    EXPECT_EQ(documents.size(), before + 1) << "one response per action";
    Value::Map content;
    if (!documents.empty()) documents.back().GetAtPath("EndpointActions.data.output.content", content);
    return content;
  }
  static std::string Text(const Value::Map& map, const char* key) {
    std::string value;
    map.GetString(key, value);
    return value;
  }
  static uint64_t Number(const Value::Map& map, const char* key) {
    uint64_t value = 0;
    map.GetU64(key, value);
    return value;
  }

  ProcessCache cache;
};

TEST_F(ProcessOperationsTest, KillAndSuspendOutcomes) {
  TestChild child;
  const uint64_t pid = static_cast<uint64_t>(child.Pid());
  struct Case {
    const char* command;
    uint64_t pid;
    bool tree;
    bool skipCritical;
    const char* code;
    bool hasPid;
    bool hasCommand;
  };
  const uint64_t self = static_cast<uint64_t>(getpid());
  const Case cases[] = {
      {"kill-process", 0, false, false, "ra_kill-process_success_no-action", false, false},
      {"kill-process", self, false, false, "ra_kill-process_error_not-permitted", true, false},
      {"kill-process", pid, true, false, "ra_kill-process_error_failure", true, false},
      {"kill-process", pid, false, true, "ra_kill-process_error_not-supported", true, true},
      {"suspend-process", 0, false, false, "ra_suspend-process_error_not-found", false, false},
      {"suspend-process", self, false, false, "ra_suspend-process_error_not-permitted", true, false},
      {"suspend-process", pid, true, false, "ra_suspend-process_error_failure", true, false},
      {"suspend-process", pid, false, true, "ra_suspend-process_error_not-supported", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + std::to_string(c.pid) + " tree " + std::to_string(c.tree));
    const Value::Map content = Run(c.command, c.pid, "", c.tree, c.skipCritical);
    EXPECT_EQ(Text(content, "code"), c.code);
    EXPECT_EQ(content.Contains("pid"), c.hasPid);
    EXPECT_EQ(content.Contains("command"), c.hasCommand);
    if (c.hasCommand) {
      EXPECT_EQ(Text(content, "command"), "sleep 300");
    }
  }
  EXPECT_EQ(child.KilledBy(std::chrono::milliseconds(50)), 0) << "no case signalled the child";

  ResponseActions::OnAgentConnection(child.Pid());
  EXPECT_EQ(Text(Run("kill-process", pid), "code"), "ra_kill-process_error_not-permitted");
  EXPECT_EQ(Text(Run("suspend-process", pid), "code"), "ra_suspend-process_error_not-permitted");
  ResponseActions::OnAgentConnection(-1);

  const Value::Map suspended = Run("suspend-process", pid);
  EXPECT_EQ(Text(suspended, "code"), "ra_suspend-process_success_done");
  EXPECT_EQ(Number(suspended, "pid"), pid);
  ASSERT_TRUE(child.Stopped());
  EXPECT_EQ(Text(Run("suspend-process", pid), "code"), "ra_suspend-process_success_no-action");

  const Value::Map killed = Run("kill-process", pid);
  EXPECT_EQ(Text(killed, "code"), "ra_kill-process_success_done");
  EXPECT_EQ(child.KilledBy(), SIGKILL);
  EXPECT_EQ(Text(Run("kill-process", pid), "code"), "ra_kill-process_success_no-action");
  EXPECT_EQ(Text(Run("suspend-process", pid), "code"), "ra_suspend-process_error_not-found");
}

TEST_F(ProcessOperationsTest, EntityIdsResolveThroughTheCacheOrTheProcessList) {
  TestChild cached, listed, reused, other;
  const uint64_t start = cached.StartSeconds();
  CacheProcess(cache, cached.Pid(), "cached-entity", "", start);
  // The cache remembers an older process that had the pid: its start is an hour earlier.
  CacheProcess(cache, reused.Pid(), "reused-entity", "", reused.StartSeconds() - 3600);
  CacheProcess(cache, other.Pid(), "stale-entity", "", other.StartSeconds());
  CacheProcess(cache, other.Pid(), "current-entity", "", other.StartSeconds());

  // The entity wins over a pid given with it, and the pid it resolved to is reported.
  Value::Map content = Run("kill-process", 1, "cached-entity");
  EXPECT_EQ(Text(content, "code"), "ra_kill-process_success_done");
  EXPECT_EQ(Text(content, "entity_id"), "cached-entity");
  EXPECT_EQ(Number(content, "pid"), static_cast<uint64_t>(cached.Pid()));
  EXPECT_EQ(cached.KilledBy(), SIGKILL);

  content = Run("suspend-process", 0, listed.EntityId());
  EXPECT_EQ(Text(content, "code"), "ra_suspend-process_success_done");
  EXPECT_EQ(Number(content, "pid"), static_cast<uint64_t>(listed.Pid()));
  EXPECT_TRUE(listed.Stopped());
  EXPECT_EQ(Text(Run("kill-process", 0, listed.EntityId()), "code"), "ra_kill-process_success_done");
  EXPECT_EQ(listed.KilledBy(), SIGKILL);

  EXPECT_EQ(Text(Run("kill-process", 0, "reused-entity"), "code"), "ra_kill-process_error_failure");
  EXPECT_EQ(Text(Run("suspend-process", 0, "reused-entity"), "code"), "ra_suspend-process_error_not-found");
  EXPECT_EQ(reused.KilledBy(std::chrono::milliseconds(50)), 0);
  EXPECT_FALSE(reused.Stopped(std::chrono::milliseconds(20)));

  struct Case {
    const char* command;
    const char* entityId;
  };
  const Case unknown[] = {{"kill-process", "stale-entity"},
                          {"kill-process", "no-such-entity"},
                          {"suspend-process", "no-such-entity"}};
  for (const Case& c : unknown) {
    const Value::Map refused = Run(c.command, 0, c.entityId);
    EXPECT_EQ(Text(refused, "code"), std::string("ra_") + c.command + "_error_not-found") << c.entityId;
    EXPECT_EQ(Text(refused, "entity_id"), c.entityId);
  }
  EXPECT_EQ(other.KilledBy(std::chrono::milliseconds(50)), 0);
}

TEST_F(ProcessOperationsTest, RunningProcessesListsEveryProcess) {
  TestChild running, stopped;
  ASSERT_EQ(kill(stopped.Pid(), SIGSTOP), 0);
  ASSERT_TRUE(stopped.Stopped());
  const Value::Map content = Run("running-processes", 0);
  EXPECT_EQ(Text(content, "code"), "ra_running-processes_success_done");
  Value::Vector* entries = nullptr;
  ASSERT_EQ(content.GetVector("entries", entries), StatusCode::Success);
  bool sawRunning = false, sawStopped = false, sawSelf = false, sawKernelThread = false;
  const bool hostHasKthreadd = ReadWhole("/proc/2/comm") == "kthreadd\n";
  for (size_t i = 0; i < entries->Size(); ++i) {
    Value::Ptr element;
    ASSERT_EQ(entries->GetAt(i, element), StatusCode::Success);
    const auto* entry = dynamic_cast<const Value::Map*>(element.get());
    ASSERT_NE(entry, nullptr);
    const uint64_t pid = Number(*entry, "pid");
    EXPECT_FALSE(Text(*entry, "entity_id").empty());
    if (pid == static_cast<uint64_t>(running.Pid())) {
      sawRunning = true;
      EXPECT_EQ(Text(*entry, "command"), running.Command());
      EXPECT_EQ(Text(*entry, "entity_id"), running.EntityId());
      EXPECT_FALSE(entry->Contains("state"));
    }
    if (pid == static_cast<uint64_t>(stopped.Pid())) {
      sawStopped = true;
      EXPECT_EQ(Text(*entry, "state"), "suspended");
    }
    if (pid == static_cast<uint64_t>(getpid())) sawSelf = !Text(*entry, "user").empty();
    if (pid == 2 && Text(*entry, "command") == "[kthreadd]") sawKernelThread = true;
  }
  EXPECT_TRUE(sawRunning);
  EXPECT_TRUE(sawStopped);
  EXPECT_TRUE(sawSelf) << "every entry names its user";
  EXPECT_EQ(sawKernelThread, hostHasKthreadd);
}

}  // namespace
