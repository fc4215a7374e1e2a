// The whole service as a user runs it, started by the tests of this folder: the artifact server
// of the local run, fake-agent below it and the service below that, on a throw-away install in a
// private mount namespace.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "HostNamespace.h"
#include "ServiceProcesses.h"
#include "support/LoopbackServer.h"

namespace e2e {

constexpr const char* kOutputFolder = "/opt/Norvane/Zivededi/output";
constexpr const char* kFiles = "/opt/e2e-files";

inline std::string ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Runs a program to its end: the result is its exit status, `pid` its process id.
inline int RunToEnd(std::vector<const char*> argv, pid_t* pid = nullptr) {
  argv.push_back(nullptr);
  const pid_t child = fork();
  if (child == 0) {
    execv(argv[0], const_cast<char* const*>(argv.data()));
    _exit(127);
  }
  if (pid != nullptr) *pid = child;
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

inline bool WaitUntil(const std::function<bool()>& done, int timeoutMs) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return true;
}

// This process's own mount namespace with a tmpfs over /opt, left again on destruction; the
// namespace and its mounts go with the last process in it.
class PrivateInstall {
 public:
  PrivateInstall() {
    if (!host_.Ok() || unshare(CLONE_NEWNS) != 0) {
      error_ = std::string("no private mount namespace: ") + strerror(errno);
      return;
    }
    entered_ = true;
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("norvane-e2e", "/opt", "tmpfs", 0, "mode=0755") != 0 ||
        system((std::string("mkdir -p ") + kOutputFolder + " " + kFiles).c_str()) != 0 ||
        mount("norvane-e2e-files", kFiles, "tmpfs", 0, "mode=0700") != 0) {
      error_ = std::string("no tmpfs install root: ") + strerror(errno);
    }
  }
  ~PrivateInstall() {
    if (!entered_) return;
    if (!host_.Return()) ADD_FAILURE() << "cannot leave the private namespace";
  }
  const std::string& Error() const { return error_; }

 private:
  HostNamespace host_;
  bool entered_ = false;
  std::string error_;
};

// The CPU-limit group of this test's services, beside any other service on the machine.
inline std::string OwnGroupName() { return "norvane-e2e-" + std::to_string(getpid()); }

inline void RemoveOwnGroup() { RemoveCpuGroup(OwnGroupName()); }

// What a start changes in the local run. keptKeys: both sign with key pairs kept across starts
// under /opt, as `make run` keeps them; agentKey names the agent's, and with unnamedKey its
// signed data does not name it. fileApi: the policy names this host and API key for the
// management service instead of the artifact server, and fake-agent sends the actions of that
// file once the service is healthy (inTurn: each once the one before is answered). With the two
// network namespaces given (as /proc/<pid>/ns/net paths), the artifact server and the service
// run in the first and fake-agent in the second, listening on agentAddress; isolation lets the
// service isolate the host it sees. dripTarget: the artifact server sends that target's body at a
// byte a second; manifestEtag: the global manifest's ETag, another one for a manifest not seen yet.
struct RunOptions {
  bool keptKeys = false;
  std::string agentKey = "/opt/e2e-agent-key.pem";
  bool unnamedKey = false;
  std::string fileApiUrl = {};
  std::string fileApiKey = {};
  std::string actionsFile = {};
  bool inTurn = false;
  std::string serviceNetns = {};
  std::string agentNetns = {};
  std::string agentAddress = {};
  bool isolation = false;
  std::string dripTarget = {};
  std::string manifestEtag = "run-1";
};

// The artifact server of the local run with fake-agent as its child and the service below that,
// all writing to one log file. The default configuration is copied with the server's port.
class AgentRun {
 public:
  explicit AgentRun(const std::string& log, const RunOptions& options = {}) : log_(log) {
    const std::string group = OwnGroupName();
    // One port for every start: a restarted service first applies the stored configuration.
    static const std::string port = std::to_string(ClosedPort());
    std::string units = ReadWhole(NORVANE_RUN_UNITS);
    if (!options.fileApiUrl.empty()) {
      const std::string hubrik = R"("hubrik": {"hosts": ["http://127.0.0.1:8220"])";
      const size_t at = units.find(hubrik);
      if (at == std::string::npos) ADD_FAILURE() << "the run's units name no hubrik host";
      if (at != std::string::npos) {
        units.replace(at, hubrik.size(), R"("hubrik": {"access_api_key": ")" + options.fileApiKey +
                                             R"(", "hosts": [")" + options.fileApiUrl + R"("])");
      }
    }
    const std::string fixed = "127.0.0.1:8220";
    for (size_t at = units.find(fixed); at != std::string::npos; at = units.find(fixed, at)) {
      units.replace(at, fixed.size(), "127.0.0.1:" + port);
    }
    std::ofstream(kUnitsCopy, std::ios::binary | std::ios::trunc) << units;
    const bool keptKeys = options.keptKeys;
    const std::string inService = "--net=" + options.serviceNetns;
    const std::string inAgent = "--net=" + options.agentNetns;
    pid_ = fork();
    if (pid_ != 0) return;
    const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0 || dup2(fd, 1) < 0 || dup2(fd, 2) < 0) _exit(126);
    if (!options.serviceNetns.empty()) {
      const int ns = open(options.serviceNetns.c_str(), O_RDONLY | O_CLOEXEC);
      if (ns < 0 || setns(ns, CLONE_NEWNET) != 0) _exit(125);
      close(ns);
    }
    setenv("NORVANE_ENDPOINT_CGROUP", group.c_str(), 1);
    if (!options.isolation) setenv("NORVANE_ENDPOINT_NO_ISOLATION", "1", 1);
    std::vector<const char*> argv = {"artifact-server", "--port", port.c_str(), "--artifacts",
                                     NORVANE_RUN_ARTIFACTS, "--key-out",
                                     "/opt/norvane-run/manifest-key.pem"};
    if (keptKeys) argv.insert(argv.end(), {"--sign-key", "/opt/e2e-artifact-key.pem"});
    if (!options.dripTarget.empty()) argv.insert(argv.end(), {"--drip", options.dripTarget.c_str()});
    argv.insert(argv.end(), {"--etag", options.manifestEtag.c_str()});
    argv.push_back("--");
    // nsenter execs what it runs: the process tree stays server, agent, service.
    if (!options.agentNetns.empty()) argv.insert(argv.end(), {"/usr/bin/nsenter", inAgent.c_str()});
    argv.insert(argv.end(), {NORVANE_FAKE_AGENT_BINARY, "--bootstrap",
                             "/opt/Norvane/Agent/.nvaci.sock"});
    if (keptKeys) {
      argv.insert(argv.end(), {"--sign-key", options.agentKey.c_str()});
    } else {
      argv.push_back("--sign");
    }
    if (options.unnamedKey) argv.push_back("--unnamed");
    if (!options.agentAddress.empty()) argv.insert(argv.end(), {"--listen", options.agentAddress.c_str()});
    if (!options.actionsFile.empty()) argv.insert(argv.end(), {"--actions", options.actionsFile.c_str()});
    if (options.inTurn) argv.push_back("--in-turn");
    argv.push_back(kUnitsCopy);
    if (!options.serviceNetns.empty()) argv.insert(argv.end(), {"/usr/bin/nsenter", inService.c_str()});
    argv.insert(argv.end(), {NORVANE_ENDPOINT_BINARY, "run", "--log", "stdout", nullptr});
    execv(NORVANE_ARTIFACT_SERVER_BINARY, const_cast<char* const*>(argv.data()));
    _exit(127);
  }
  ~AgentRun() {
    if (!ended_) {
      const pid_t agent = ChildOf(pid_);
      const pid_t service = ChildOf(agent);
      for (const pid_t pid : {service, agent, pid_}) {
        if (pid > 0) kill(pid, SIGKILL);
      }
      Wait(10000);
    }
  }

  bool WaitForLog(const std::string& text, int timeoutMs) {
    return WaitUntil([&] { return ReadWhole(log_).find(text) != std::string::npos; }, timeoutMs);
  }
  // The service is the agent's one child.
  pid_t ServicePid() const { return ChildOf(ChildOf(pid_)); }
  void SignalService(int signal) {
    const pid_t service = ServicePid();
    ASSERT_GT(service, 0) << "the service is not running";
    ASSERT_EQ(kill(service, signal), 0);
  }
  // The server's exit status is the agent's, which is the service's.
  bool Wait(int timeoutMs) {
    ended_ = WaitUntil([&] { return waitpid(pid_, &status_, WNOHANG) == pid_; }, timeoutMs);
    return ended_;
  }
  int ExitCode() const { return WIFEXITED(status_) ? WEXITSTATUS(status_) : 128 + WTERMSIG(status_); }

 private:
  static constexpr const char* kUnitsCopy = "/opt/e2e-units.json";

  std::string log_;
  pid_t pid_ = -1;
  int status_ = 0;
  bool ended_ = false;
};

inline const char* MissingKernelFeature() {
  if (geteuid() != 0) return "the service runs as root";
  if (access("/sys/kernel/btf/vmlinux", R_OK) != 0) return "the capture needs kernel BTF";
  return nullptr;
}

constexpr int kStartMs = 60000;
constexpr int kDocumentsMs = 60000;

class EndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* missing = MissingKernelFeature()) GTEST_SKIP() << missing;
    install_ = std::make_unique<PrivateInstall>();
    if (!install_->Error().empty()) GTEST_SKIP() << install_->Error();
  }
  void TearDown() override {
    install_.reset();
    RemoveOwnGroup();
  }

  // Started, and capturing once the configuration from the agent is applied.
  std::unique_ptr<AgentRun> Start(const std::string& log, const RunOptions& options = {}) {
    auto run = std::make_unique<AgentRun>(log, options);
    EXPECT_TRUE(run->WaitForLog("Starting Zivededi main execution", kStartMs)) << ReadWhole(log);
    EXPECT_TRUE(run->WaitForLog("Successfully applied policy", kStartMs)) << ReadWhole(log);
    return run;
  }

  std::unique_ptr<PrivateInstall> install_;
};

}  // namespace e2e
