// A program exec'd on this machine is captured by the events component, enriched, handed to the
// rules engine through its event callback and matched by a rule that names it; the alert
// reaches the document output. The child runs in private mount, UTS and network namespaces.
#include <limits.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "DocumentOutput.h"
#include "EndUserNotification.h"
#include "Events.h"
#include "PolicyResponse.h"
#include "PolicyTestSupport.h"
#include "RulesEngine.h"
#include "Value.h"

namespace {

struct Alert {
  std::string ruleId;
  uint64_t pid = 0;
  std::string json;
};

// Keeps the alerts among the documents handed over.
class AlertOutput : public Comms::DocumentOutput {
 public:
  StatusCode Enqueue(Value::Map& document, std::string& id) override {
    std::string kind;
    document.GetAtPath("event.kind", kind);
    std::lock_guard<std::mutex> hold(lock_);
    id = std::to_string(++count_);
    if (kind != "alert") return StatusCode::Success;
    Alert alert;
    document.GetAtPath("rule.id", alert.ruleId);
    document.GetAtPath("process.pid", alert.pid);
    alert.json = document.ToJson();
    alerts_.push_back(std::move(alert));
    return StatusCode::Success;
  }
  std::vector<Alert> Of(pid_t pid) {
    std::lock_guard<std::mutex> hold(lock_);
    std::vector<Alert> found;
    for (const Alert& alert : alerts_)
      if (alert.pid == static_cast<uint64_t>(pid)) found.push_back(alert);
    return found;
  }

 private:
  std::mutex lock_;
  uint64_t count_ = 0;
  std::vector<Alert> alerts_;
};

std::string Resolved(const char* path) {
  char resolved[PATH_MAX];
  return realpath(path, resolved) != nullptr ? resolved : path;
}

// Forks a child that enters its own namespaces, waits to be let go and then execs program.
pid_t StartHeld(const std::string& program, int& release) {
  int in[2];
  if (pipe(in) != 0) return -1;
  const pid_t pid = fork();
  if (pid == 0) {
    close(in[1]);
    char go = 0;
    if (unshare(CLONE_NEWNS | CLONE_NEWUTS | CLONE_NEWNET) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 || read(in[0], &go, 1) != 1)
      _exit(100);
    char* const argv[] = {const_cast<char*>(program.c_str()), nullptr};
    execv(program.c_str(), argv);
    _exit(101);
  }
  close(in[0]);
  release = in[1];
  return pid;
}

TEST(RuleAlertKernel, AnExecdProgramARuleNamesRaisesItsAlert) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  if (access("/sys/kernel/btf/vmlinux", R_OK) != 0) GTEST_SKIP() << "the kernel has no BTF";
  auto output = std::make_shared<AlertOutput>();
  Comms::SetDocumentOutput(output);
  ASSERT_EQ(Events::Start(), StatusCode::Success);
  Value::Map policy, applied;
  ASSERT_EQ(policy.ParseJson(R"({"inputs":[{"policy":{"linux":{"events":{"process":true,)"
                             R"("file":false,"network":false}}}}]})",
                             false),
            StatusCode::Success);
  // Sections this test leaves out may fail the whole application; the events step is checked.
  PolicyTestSupport::SignAndApply(policy, applied);
  ASSERT_EQ(PolicyResponse::GetActionStatus(applied, PolicyAction::DetectProcessEvents), "success");

  const std::string program = Resolved("/bin/true");
  RulesEngine::Engine& engine = RulesEngine::Global();
  engine.SetHooks(
      {[](const EndUserNotification::Request&) { return StatusCode{0}; }, nullptr, nullptr,
       nullptr});
  RulesEngineConfig detect;
  detect.productionMode = 1;
  detect.enabled = true;
  const std::string artifact =
      R"({"rules":[{"rule":{"id":"probe","name":"Probe exec"},"query":"process where )"
      R"(event.action == \"exec\" and process.executable == \")" +
      program + R"(\""}]})";
  Value::Map response;
  engine.Configure(&detect, {{RulesEngine::kProductionArtifact, artifact}}, response);
  ASSERT_EQ(PolicyResponse::GetActionStatus(response, PolicyAction::ConfigureMaliciousBehavior),
            "success");

  int release = -1;
  const pid_t pid = StartHeld(program, release);
  ASSERT_GT(pid, 0);
  ASSERT_EQ(write(release, "g", 1), 1);
  close(release);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (output->Of(pid).empty() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const std::vector<Alert> alerts = output->Of(pid);
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_EQ(alerts[0].ruleId, "probe") << alerts[0].json;

  RulesEngine::Shutdown();
  engine.SetHooks({});
  Events::Stop();
  Comms::SetDocumentOutput(nullptr);
}

}  // namespace
