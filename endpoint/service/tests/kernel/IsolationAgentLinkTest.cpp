// Isolation keeps the endpoint's own link to a management agent that is not on loopback: the
// service and its artifact server in one network namespace, fake-agent in a second one, joined
// by a veth pair with documentation addresses and no route out.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "AgentRun.h"

namespace {

using namespace e2e;

constexpr const char* kActionsFile = "/opt/e2e-isolation-actions.json";
constexpr const char* kOutput = "/opt/Norvane/Zivededi/output/documents.ndjson";

int RunTool(const std::vector<std::string>& argv) {
  std::vector<const char*> args;
  for (const std::string& a : argv) args.push_back(a.c_str());
  return RunToEnd(args);
}

// A network namespace of its own, held by a child until the holder goes; the namespace and
// the veth end in it go with the child.
class Netns {
 public:
  Netns() {
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (unshare(CLONE_NEWNET) != 0 || write(ready[1], "r", 1) != 1) _exit(1);
      for (;;) pause();
    }
    close(ready[1]);
    char c = 0;
    ok_ = pid_ > 0 && read(ready[0], &c, 1) == 1;
    close(ready[0]);
  }
  ~Netns() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  bool Ok() const { return ok_; }
  pid_t Pid() const { return pid_; }
  std::string Path() const { return "/proc/" + std::to_string(pid_) + "/ns/net"; }
  int Run(std::vector<std::string> argv) const {
    argv.insert(argv.begin(), {"/usr/bin/nsenter", "--net=" + Path()});
    return RunTool(argv);
  }

 private:
  pid_t pid_ = -1;
  bool ok_ = false;
};

bool BpfMounted() {
  std::ifstream mounts("/proc/self/mounts");
  std::string device, point, type, rest;
  while (mounts >> device >> point >> type && std::getline(mounts, rest)) {
    if (point == "/sys/fs/bpf" && type == "bpf") return true;
  }
  return false;
}

// The objects as the installer places them in the cache folder.
bool InstallIsolationObjects() {
  const std::string built = NORVANE_TEST_EBPF_OBJECTS;
  const std::string folder = "/opt/Norvane/Zivededi/cache/eBPF";
#if defined(__aarch64__)
  const std::string kprobe = "KprobeConnectHook_arm64.bpf.o";
#else
  const std::string kprobe = "KprobeConnectHook_x64.bpf.o";
#endif
  return RunTool({"/usr/bin/install", "-d", "-m", "0700", "/opt/Norvane/Zivededi/cache", folder}) == 0 &&
         RunTool({"/bin/cp", built + "/TcFilter.bpf.o", built + "/TracepointConnectHook.bpf.o", folder}) == 0 &&
         RunTool({"/bin/cp", built + "/" + kprobe, folder + "/KprobeConnectHook.bpf.o"}) == 0;
}

std::string ActionId(const std::string& command) {
  return "e2e-isolation-" + command + "-" + std::to_string(getpid());
}

// The output line that answers the action, empty while there is none.
std::string ResultLine(const std::string& command) {
  std::istringstream lines(ReadWhole(kOutput));
  std::string line;
  while (std::getline(lines, line)) {
    if (line.find(R"("action_id":")" + ActionId(command) + R"(")") != std::string::npos) return line;
  }
  return {};
}

class IsolationAgentLink : public EndToEnd {};

TEST_F(IsolationAgentLink, AnIsolatedHostStillAnswersTheAgentAcrossTheVethUntilReleased) {
  if (access("/usr/bin/nsenter", X_OK) != 0 || access("/usr/sbin/ip", X_OK) != 0)
    GTEST_SKIP() << "needs nsenter and ip";
  Netns endpoint, agent;
  ASSERT_TRUE(endpoint.Ok() && agent.Ok()) << "no network namespaces";
  const std::string here = "nvA" + std::to_string(getpid());
  const std::string there = "nvB" + std::to_string(getpid());
  ASSERT_EQ(endpoint.Run({"/usr/sbin/ip", "link", "add", here, "type", "veth", "peer", "name", there,
                          "netns", std::to_string(agent.Pid())}),
            0);
  ASSERT_EQ(endpoint.Run({"/usr/sbin/ip", "addr", "add", "192.0.2.1/24", "dev", here}), 0);
  ASSERT_EQ(agent.Run({"/usr/sbin/ip", "addr", "add", "192.0.2.2/24", "dev", there}), 0);
  for (const Netns* ns : {&endpoint, &agent}) {
    const std::string device = ns == &endpoint ? here : there;
    ASSERT_EQ(ns->Run({"/usr/sbin/ip", "link", "set", device, "up"}), 0);
    ASSERT_EQ(ns->Run({"/usr/sbin/ip", "link", "set", "lo", "up"}), 0);
  }
  // The host's BPF file system leaves this mount namespace: the service mounts one of its own.
  while (BpfMounted() && umount2("/sys/fs/bpf", MNT_DETACH) == 0) {
  }
  ASSERT_TRUE(InstallIsolationObjects());

  const auto action = [](const std::string& command) {
    return R"({"id":")" + ActionId(command) +
           R"(","signed":{"data":{"agents":["local-agent"],"data":{"command":")" + command +
           R"(","comment":"e2e isolation"}}}})";
  };
  std::ofstream(kActionsFile, std::ios::binary | std::ios::trunc)
      << "[" << action("isolate") << "," << action("running-processes") << "," << action("release")
      << "]";
  const std::string log = "/opt/e2e-isolation.log";
  // Each action goes out once the one before it is answered: the answers cross the isolated link.
  auto run = Start(log, {.actionsFile = kActionsFile,
                         .inTurn = true,
                         .serviceNetns = endpoint.Path(),
                         .agentNetns = agent.Path(),
                         .agentAddress = "192.0.2.2",
                         .isolation = true});
  if (HasFailure()) return;
  ASSERT_NE(ReadWhole(log).find("serving 2 units on 192.0.2.2:"), std::string::npos) << ReadWhole(log);

  for (const char* command : {"isolate", "running-processes", "release"}) {
    SCOPED_TRACE(command);
    ASSERT_TRUE(WaitUntil([&] { return !ResultLine(command).empty(); }, kDocumentsMs))
        << ReadWhole(log);
    const std::string line = ResultLine(command);
    EXPECT_NE(line.find(std::string(R"("code":"ra_)") + command + R"(_success_done")"), std::string::npos)
        << line;
  }
  const std::string applied = ReadWhole(log);
  const size_t isolated = applied.find("Host is isolated");
  ASSERT_NE(isolated, std::string::npos) << applied;
  EXPECT_NE(applied.find("Host is not isolated", isolated), std::string::npos) << applied;

  run->SignalService(SIGTERM);
  ASSERT_TRUE(run->Wait(95000)) << "the service did not stop";
  EXPECT_EQ(run->ExitCode(), 0);
  // What fake-agent received: each action acknowledged over the link.
  const std::string text = ReadWhole(log);
  for (const char* command : {"isolate", "running-processes", "release"}) {
    const std::string ack = R"("id":")" + ActionId(command) + R"(")";
    bool found = false;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
      found = found || (line.rfind("fake-agent: action response ", 0) == 0 &&
                        line.find(ack) != std::string::npos && line.find("FAILED") == std::string::npos);
    }
    EXPECT_TRUE(found) << command << " was not acknowledged:\n" << text;
  }
}

}  // namespace
