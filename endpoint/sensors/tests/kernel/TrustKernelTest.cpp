// The trust job on the running kernel: processes of a trusted executable reach the probes'
// trusted-process map and their file and network activity is no longer reported.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "BpfWatcher.h"
#include "CallbackRegistry.h"
#include "Event.h"
#include "EventSources.h"
#include "Events.h"
#include "KernelSupport.h"
#include "PerfGroupManager.h"
#include "PlexonWatcher.h"
#include "PolicyTestSupport.h"
#include "ProcessTrust.h"
#include "Value.h"
#include "be_ebpf.h"

namespace {

std::mutex gTrustLock;
// Pid and file path, or pid and ":port" for a connection.
std::vector<std::pair<int32_t, std::string>> gActivity;

void CollectTrust(std::shared_ptr<Event>* event, void*) {
  const Event& e = **event;
  std::string what;
  if (const auto* file = dynamic_cast<const FileEvent*>(&e)) {
    if (file->HasFilePath()) what = file->GetFilePath().Text();
  } else if (const auto* net = dynamic_cast<const NetworkEvent*>(&e)) {
    if (net->HasDestinationPort()) what = ":" + std::to_string(net->GetDestinationPort());
  }
  if (what.empty()) return;
  std::lock_guard<std::mutex> hold(gTrustLock);
  gActivity.emplace_back(e.HasPid() ? e.GetPid() : 0, what);
}

bool ActivityOf(int32_t pid, const std::string& what) {
  std::lock_guard<std::mutex> hold(gTrustLock);
  for (const auto& [p, w] : gActivity)
    if (p == pid && w == what) return true;
  return false;
}

// A loopback listener that accepts whatever connects until it is closed.
struct Listener {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  uint16_t port = 0;
  Listener() {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(sa);
    if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) == 0 && listen(fd, 8) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) == 0)
      port = ntohs(sa.sin_port);
  }
  ~Listener() { close(fd); }
};


Value::Map Policy(const std::string& mode) {
  Value::Map policy;
  const std::string text =
      R"({"inputs":[{"policy":{"linux":{"events":{"process":true,"file":true,"network":true},)"
      R"("advanced":{"kernel":{"capture_mode":")" + mode + R"("}}}}}]})";
  EXPECT_EQ(policy.ParseJson(text, false), StatusCode::Success);
  return policy;
}

Value::Map ListOf(const std::string& path) {
  Value::Map list;
  const std::string text =
      path.empty() ? R"({"entries":[]})" : R"({"entries":[{"entries":[{"value":")" + path + R"("}]}]})";
  EXPECT_EQ(list.ParseJson(text, false), StatusCode::Success);
  return list;
}

// A Python interpreter that waits for a line on its input, then creates the file `target` and
// connects to the loopback port.
struct Worker {
  pid_t pid = -1;
  int input = -1;
  Worker(const std::string& program, const std::string& target, uint16_t port) {
    int fds[2];
    if (pipe(fds) != 0) return;
    pid = fork();
    if (pid == 0) {
      dup2(fds[0], 0);
      close(fds[0]);
      close(fds[1]);
      setenv("PYTHONHOME", "/usr", 1);
      const std::string portText = std::to_string(port);
      execl(program.c_str(), "python3", "-c",
            "import socket, sys\n"
            "sys.stdin.readline()\n"
            "open(sys.argv[1], 'w').close()\n"
            "socket.create_connection(('127.0.0.1', int(sys.argv[2]))).close()\n",
            target.c_str(), portText.c_str(), nullptr);
      _exit(101);
    }
    close(fds[0]);
    input = fds[1];
  }
  void Go() {
    if (write(input, "\n", 1) != 1) ADD_FAILURE() << "worker input";
  }
  bool Reap() {
    close(input);
    int status = 0;
    return waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
};

// The kernel map of the running watcher, asked under the watcher lock.
bool KernelTrusts(pid_t pid) {
  EventSources& sources = EventSources::Instance();
  ScopedLock hold(sources.watchersLock);
  if (sources.watchers.empty()) return false;
  plexon_queue* queue = nullptr;
  if (auto* plexon = dynamic_cast<PlexonWatcher*>(sources.watchers.front().get())) queue = plexon->GetQueue();
  if (auto* bpf = dynamic_cast<BpfWatcher*>(sources.watchers.front().get())) queue = bpf->GetQueue();
  return queue != nullptr && ebpf_backend_is_trusted(queue, static_cast<uint32_t>(pid)) != 0;
}

class TrustKernel : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    const std::string why = KernelSkipReason();
    if (!why.empty()) GTEST_SKIP() << why;
    {
      std::lock_guard<std::mutex> hold(gTrustLock);
      gActivity.clear();
    }
    char tmpl[] = "/tmp/trust-kernel-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    ASSERT_EQ(CallbackRegistry::Instance().Register("zz-trust-kernel-test", &CollectTrust), StatusCode::Success);
    ASSERT_EQ(Events::Start(), StatusCode::Success);
    started_ = true;
  }
  void TearDown() override {
    SetTrustProcessLister(nullptr);
    if (started_) {
      SetLinuxTrustedApps(ListOf(""));
      RemoveProcessTrustJob();
      EXPECT_TRUE(SettleCapture());
      Events::Stop();
      CallbackRegistry::Instance().Unregister("zz-trust-kernel-test");
    }
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  std::string dir_;
  bool started_ = false;
};

TEST_P(TrustKernel, TrustedProcessesReachTheKernelMapUntilTheyExit) {
  Value::Map applied;
  PolicyTestSupport::SignAndApply(Policy(GetParam()), applied);
  ASSERT_TRUE(WaitUntil([] { return !KernelTrusts(0) && !EventSources::Instance().watchers.empty(); }));
  if (access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "needs /usr/bin/python3";
  const std::string program = dir_ + "/trusted-py";
  std::filesystem::copy_file("/usr/bin/python3", program);
  ASSERT_EQ(chmod(program.c_str(), 0755), 0);

  Listener listener;
  ASSERT_NE(listener.port, 0);
  const std::string port = ":" + std::to_string(listener.port);
  Worker first(program, dir_ + "/first", listener.port), second(program, dir_ + "/second", listener.port);
  Worker control("/usr/bin/python3", dir_ + "/control", listener.port);
  ASSERT_GT(first.pid, 0);
  ASSERT_GT(second.pid, 0);
  ASSERT_GT(control.pid, 0);
  // The exe links name the copy once the shells run it.
  ASSERT_TRUE(WaitUntil([&] {
    std::error_code error;
    return std::filesystem::read_symlink("/proc/" + std::to_string(second.pid) + "/exe", error) == program;
  }));
  // A link to the executable is not its path.
  const std::string link = dir_ + "/link-to-py";
  std::filesystem::create_symlink(program, link);
  SetLinuxTrustedApps(ListOf(link));
  ProcessTrustCronHandler(nullptr);
  EXPECT_FALSE(KernelTrusts(first.pid));
  // A doubled separator names the same path.
  SetLinuxTrustedApps(ListOf(dir_ + "//trusted-py"));
  ProcessTrustCronHandler(nullptr);
  EXPECT_TRUE(KernelTrusts(first.pid));
  EXPECT_TRUE(KernelTrusts(second.pid));
  EXPECT_FALSE(KernelTrusts(control.pid));

  // Too many matches: the run ends without touching the map.
  SetTrustProcessLister([&](std::vector<std::pair<uint32_t, std::string>>& out) {
    for (uint32_t i = 0; i < 513; ++i) out.emplace_back(4000000 + i, program);
    return StatusCode(StatusCode::Success);
  });
  ProcessTrustCronHandler(nullptr);
  SetTrustProcessLister(nullptr);
  EXPECT_TRUE(KernelTrusts(first.pid));
  EXPECT_TRUE(KernelTrusts(second.pid));
  EXPECT_FALSE(KernelTrusts(4000000));

  first.Go();
  second.Go();
  control.Go();
  ASSERT_TRUE(first.Reap());
  ASSERT_TRUE(second.Reap());
  ASSERT_TRUE(control.Reap());
  EXPECT_TRUE(WaitUntil([&] {
    return ActivityOf(control.pid, dir_ + "/control") && ActivityOf(control.pid, port);
  })) << "the untrusted worker's file and connection are reported";
  // Give the trusted workers' events, had there been any, the same time to arrive.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  for (const Worker* trusted : {&first, &second}) {
    EXPECT_FALSE(ActivityOf(trusted->pid, dir_ + (trusted == &first ? "/first" : "/second")));
    EXPECT_FALSE(ActivityOf(trusted->pid, port));
  }
  EXPECT_TRUE(WaitUntil([&] { return !KernelTrusts(first.pid) && !KernelTrusts(second.pid); }))
      << "an exit forgets its pid";
}

INSTANTIATE_TEST_SUITE_P(Modes, TrustKernel, ::testing::Values("plexon", "ebpf"));

// The kprobe mode of this test must not mount debugfs on the host's /sys/kernel/debug.
std::shared_ptr<Watcher> MakeUnmountedPerfGroup() {
  auto system = std::make_shared<KprobeSystem>(KprobeSystem::Host());
  system->mountDebugfs = [](const char*) {
    errno = EPERM;
    return -1;
  };
  return std::make_shared<PerfGroupManager>(ProbeSet::Agent(), system, PerfApi::Host());
}

const Events::WatcherFactory kTrustKprobeFactory = {
    &Watcher::CanOpenPlexonQueue,
    &Watcher::CanOpenBypassQueue,
    [] { return std::shared_ptr<Watcher>(std::make_shared<PlexonWatcher>()); },
    [] { return std::shared_ptr<Watcher>(std::make_shared<BpfWatcher>()); },
    &MakeUnmountedPerfGroup,
};

TEST(TrustKernelModes, InKprobeModeTheJobDoesNothing) {
  const std::string why = KernelSkipReason();
  if (!why.empty()) GTEST_SKIP() << why;
  Events::SetWatcherFactory(&kTrustKprobeFactory);
  ASSERT_EQ(Events::Start(), StatusCode::Success);
  Value::Map applied;
  PolicyTestSupport::SignAndApply(Policy("kprobe"), applied);
  static int listed = 0;
  listed = 0;
  SetTrustProcessLister([](std::vector<std::pair<uint32_t, std::string>>&) {
    ++listed;
    return StatusCode(StatusCode::Success);
  });
  SetLinuxTrustedApps(ListOf("/bin/true"));
  ProcessTrustCronHandler(nullptr);
  EXPECT_EQ(EventSources::Instance().captureMode, CaptureMode::Kprobe);
  EXPECT_EQ(listed, 0);
  // The same job under a Plexon-based mode lists the processes.
  PolicyTestSupport::SignAndApply(Policy("ebpf"), applied);
  ProcessTrustCronHandler(nullptr);
  EXPECT_EQ(listed, EventSources::Instance().captureMode == CaptureMode::Ebpf ? 1 : 0);
  SetTrustProcessLister(nullptr);
  SetLinuxTrustedApps(ListOf(""));
  RemoveProcessTrustJob();
  EXPECT_TRUE(SettleCapture());
  Events::SetWatcherFactory(nullptr);
  Events::Stop();
}

}  // namespace
