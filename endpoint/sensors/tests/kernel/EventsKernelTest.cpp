// The "events" component on the running kernel, started as the service starts it and configured
// by applied policies. The workload runs in a child with private mount and network namespaces
// on its own tmpfs, so nothing of the host is touched.
#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "CallbackRegistry.h"
#include "Event.h"
#include "Events.h"
#include "KernelSupport.h"
#include "PolicyConfig.h"
#include "PolicyTestSupport.h"
#include "PolicyResponse.h"
#include "Value.h"

namespace {

// What one queued event carried, copied on the queue thread.
struct Seen {
  EventType type = EventType::None;
  uint32_t opcode = 0;
  int32_t pid = 0;
  uint32_t parentPid = 0;
  std::string path;
  std::string oldPath;
  TextList args;
  uint32_t exitCode = 0;
  uint32_t sourcePort = 0, destinationPort = 0;
  std::string sourceAddress, destinationAddress;
  uint64_t bytesOut = 0, bytesIn = 0;
};

std::mutex gSeenLock;
std::vector<Seen> gSeen;

void Collect(std::shared_ptr<Event>* event, void*) {
  const Event& e = **event;
  Seen s;
  s.type = e.GetEventType();
  s.opcode = e.HasOpcode() ? e.GetOpcode() : 9999;
  s.pid = e.HasPid() ? e.GetPid() : 0;
  if (auto* p = dynamic_cast<const ProcessEvent*>(&e)) {
    if (p->HasParentPid()) s.parentPid = p->GetParentPid();
    if (p->HasArgs()) s.args = p->GetArgs();
    if (p->HasProcessPath()) s.path = p->GetProcessPath().Text();
    if (p->HasExitCode()) s.exitCode = p->GetExitCode();
  } else if (auto* f = dynamic_cast<const FileEvent*>(&e)) {
    if (f->HasFilePath()) s.path = f->GetFilePath().Text();
    if (f->HasOldFilePath()) s.oldPath = f->GetOldFilePath().Text();
  } else if (auto* n = dynamic_cast<const NetworkEvent*>(&e)) {
    if (n->HasSourcePort()) s.sourcePort = n->GetSourcePort();
    if (n->HasDestinationPort()) s.destinationPort = n->GetDestinationPort();
    if (n->HasSourceAddress()) s.sourceAddress = n->GetSourceAddress();
    if (n->HasDestinationAddress()) s.destinationAddress = n->GetDestinationAddress();
    if (n->HasTotalOutBytes()) s.bytesOut = n->GetTotalOutBytes();
    if (n->HasTotalInBytes()) s.bytesIn = n->GetTotalInBytes();
  }
  std::lock_guard<std::mutex> hold(gSeenLock);
  gSeen.push_back(std::move(s));
}

std::vector<Seen> Snapshot() {
  std::lock_guard<std::mutex> hold(gSeenLock);
  return gSeen;
}

int BringLoopbackUp() {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  ifreq ifr{};
  strcpy(ifr.ifr_name, "lo");
  int rc = ioctl(fd, SIOCGIFFLAGS, &ifr);
  if (rc == 0) {
    ifr.ifr_flags |= IFF_UP;
    rc = ioctl(fd, SIOCSIFFLAGS, &ifr);
  }
  close(fd);
  return rc;
}

struct Workload {
  uint32_t grandchild;
  uint16_t port;
};

// A loopback TCP connection with five bytes from client to server; the listening port.
int Loopback(uint16_t& port) {
  int srv = socket(AF_INET, SOCK_STREAM, 0), cli = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(sa);
  if (bind(srv, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0 || listen(srv, 1) != 0 ||
      getsockname(srv, reinterpret_cast<sockaddr*>(&sa), &len) != 0 ||
      connect(cli, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0)
    return -1;
  int acc = accept(srv, nullptr, nullptr);
  char buf[8];
  if (acc < 0 || write(cli, "hello", 5) != 5 || read(acc, buf, sizeof(buf)) != 5) return -1;
  port = ntohs(sa.sin_port);
  close(cli);
  close(acc);
  close(srv);
  return 0;
}

// fork + exec of /bin/true with arguments (one of them empty), file create/rename/unlink and a
// loopback connection; exits 7.
int RunWorkload(const std::string& dir, int out) {
  Workload w{};
  pid_t gc = fork();
  if (gc == 0) {
    char* const argv[] = {const_cast<char*>("/bin/true"), const_cast<char*>("alpha"),
                          const_cast<char*>(""), const_cast<char*>("beta gamma"), nullptr};
    execv("/bin/true", argv);
    _exit(101);
  }
  int status = 0;
  waitpid(gc, &status, 0);
  w.grandchild = static_cast<uint32_t>(gc);
  const std::string created = dir + "/created", renamed = dir + "/renamed";
  int fd = open(created.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0600);
  if (fd < 0 || write(fd, "x", 1) != 1) return 102;
  close(fd);
  if (rename(created.c_str(), renamed.c_str()) != 0 || unlink(renamed.c_str()) != 0) return 103;
  if (Loopback(w.port) != 0) return 104;
  if (write(out, &w, sizeof(w)) != sizeof(w)) return 106;
  return 7;
}

pid_t RunIsolated(const std::string& dir, int out) {
  pid_t pid = fork();
  if (pid != 0) return pid;
  if (unshare(CLONE_NEWNS | CLONE_NEWNET) != 0 ||
      mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=1m") != 0 || BringLoopbackUp() != 0)
    _exit(100);
  _exit(RunWorkload(dir, out));
}

Value::Map EventsPolicy(const std::string& mode) {
  Value::Map policy;
  const std::string text =
      R"({"inputs":[{"policy":{"linux":{"events":{"process":true,"file":true,"network":true},)"
      R"("advanced":{"kernel":{"capture_mode":")" +
      mode + R"("},"events":{"hash":{"sha256":false}}}}}}]})";
  EXPECT_EQ(policy.ParseJson(text, false), StatusCode::Success);
  return policy;
}

class EventsKernel : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    std::string why = KernelSkipReason();
    if (why.empty()) why = ChrootSkipReason();
    if (!why.empty()) GTEST_SKIP() << why;
    char tmpl[] = "/tmp/events-kernel-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    {
      std::lock_guard<std::mutex> hold(gSeenLock);
      gSeen.clear();
    }
    ASSERT_EQ(CallbackRegistry::Instance().Register("zz-events-kernel-test", &Collect),
              StatusCode::Success);
    ASSERT_EQ(Events::Start(), StatusCode::Success);
    started_ = true;
  }
  void TearDown() override {
    if (started_) {
      EXPECT_TRUE(SettleCapture());
      Events::Stop();
      CallbackRegistry::Instance().Unregister("zz-events-kernel-test");
    }
    if (!dir_.empty()) rmdir(dir_.c_str());
  }

  template <class Pred>
  static bool WaitFor(Pred pred) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (std::chrono::steady_clock::now() < deadline) {
      if (pred(Snapshot())) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return pred(Snapshot());
  }

  std::string dir_;
  bool started_ = false;
};

bool Has(const std::vector<Seen>& seen, const std::function<bool(const Seen&)>& pred) {
  for (const Seen& s : seen)
    if (pred(s)) return true;
  return false;
}

TEST_P(EventsKernel, ScanThenLiveEventsOfAnIsolatedWorkload) {
  Value::Map response;
  PolicyTestSupport::SignAndApply(EventsPolicy(GetParam()), response);
  EXPECT_EQ(PolicyResponse::GetActionStatus(response, PolicyAction::DetectProcessEvents),
            "success");
  EXPECT_EQ(PolicyResponse::GetActionStatus(response, PolicyAction::DetectNetworkEvents),
            "success");
  EXPECT_EQ(PolicyResponse::GetActionStatus(response, PolicyAction::DetectFileWriteEvents),
            "success");

  // The agent's own file and socket use gives nothing.
  const std::string own = dir_ + "/own";
  int fd = open(own.c_str(), O_CREAT | O_WRONLY, 0600);
  ASSERT_GE(fd, 0);
  close(fd);
  ASSERT_EQ(unlink(own.c_str()), 0);
  uint16_t ownPort = 0;
  ASSERT_EQ(Loopback(ownPort), 0);

  int pfd[2];
  ASSERT_EQ(pipe(pfd), 0);
  const pid_t child = RunIsolated(dir_, pfd[1]);
  close(pfd[1]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 7);
  Workload w{};
  ASSERT_EQ(read(pfd[0], &w, sizeof(w)), static_cast<ssize_t>(sizeof(w)));
  close(pfd[0]);
  const auto c = static_cast<int32_t>(child), gc = static_cast<int32_t>(w.grandchild);
  const std::string created = dir_ + "/created", renamed = dir_ + "/renamed";
  const TextList args = {"/bin/true", "alpha", "", "beta gamma"};

  auto process = [](uint32_t opcode, int32_t pid) {
    return [=](const Seen& s) { return s.type == EventType::Process && s.opcode == opcode && s.pid == pid; };
  };
  auto file = [&](uint32_t opcode, const std::string& path) {
    return [=](const Seen& s) {
      return s.type == EventType::File && s.opcode == opcode && s.pid == c && s.path == path;
    };
  };
  auto net = [&](uint32_t opcode) {
    return [=](const Seen& s) {
      return s.type == EventType::Network && s.opcode == opcode && s.pid == c &&
             (s.sourcePort == w.port || s.destinationPort == w.port);
    };
  };
  const std::vector<std::pair<std::string, std::function<bool(const Seen&)>>> expected = {
      {"fork of the workload", process(9, c)},
      {"fork of the grandchild", process(9, gc)},
      {"exec with its arguments", [&](const Seen& s) {
         return process(5, gc)(s) && s.args == args && s.path.find("true") != std::string::npos;
       }},
      {"exit of the grandchild", process(2, gc)},
      {"exit 7 of the workload", [&](const Seen& s) { return process(2, c)(s) && s.exitCode == 7; }},
      {"creation", file(0, created)},
      {"rename", [&](const Seen& s) { return file(3, renamed)(s) && s.oldPath == created; }},
      {"deletion", file(2, renamed)},
      {"connection attempted", net(12)},
      {"connection accepted", net(15)},
      {"disconnect with its bytes", [&](const Seen& s) {
         // Both ports, so the end finds the connection it closes.
         return net(13)(s) && s.sourceAddress == "127.0.0.1" &&
                s.destinationAddress == "127.0.0.1" && s.sourcePort != 0 &&
                s.destinationPort != 0 && s.bytesOut + s.bytesIn >= 5;
       }},
  };
  WaitFor([&](const std::vector<Seen>& seen) {
    for (const auto& e : expected)
      if (!Has(seen, e.second)) return false;
    return true;
  });
  const std::vector<Seen> seen = Snapshot();
  for (const auto& e : expected) EXPECT_TRUE(Has(seen, e.second)) << e.first;

  // The scan's events come first, parents before their children, and include this process.
  size_t firstLive = seen.size();
  std::map<int32_t, size_t> scanned;
  for (size_t i = 0; i < seen.size(); ++i) {
    if (seen[i].type != EventType::Process || seen[i].opcode != 3) {
      if (firstLive == seen.size()) firstLive = i;
      continue;
    }
    EXPECT_EQ(firstLive, seen.size())
        << "scan event " << seen[i].pid << " after a live one of type "
        << static_cast<int>(seen[firstLive].type) << " opcode " << seen[firstLive].opcode << " pid "
        << seen[firstLive].pid;
    scanned[seen[i].pid] = i;
  }
  EXPECT_TRUE(scanned.count(getpid()));
  EXPECT_GT(scanned.size(), 1u);
  for (const auto& [pid, index] : scanned) {
    const auto parent = scanned.find(static_cast<int32_t>(seen[index].parentPid));
    if (parent != scanned.end() && parent->first != pid) {
      EXPECT_LT(parent->second, index) << pid;
    }
  }
  const int32_t self = getpid();
  EXPECT_FALSE(Has(seen, [&](const Seen& s) {
    return s.pid == self && (s.type == EventType::File || s.type == EventType::Network);
  }));
  EXPECT_FALSE(Has(seen, [&](const Seen& s) { return s.path == own; }));
}

INSTANTIATE_TEST_SUITE_P(Modes, EventsKernel, ::testing::Values("auto", "plexon", "ebpf"));

}  // namespace
