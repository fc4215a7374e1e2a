// Host isolation against the real kernel, each case in a forked child with its own mount and
// network namespaces: a private BPF file system, a veth pair into a second namespace the child
// makes, documentation addresses on those ends only and no route out.
#include <arpa/inet.h>
#include <bpf/bpf.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <mntent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "AgentGlobals.h"
#include "EbpfIsolation.h"
#include "EbpfSupport.h"
#include "HostIsolation.h"
#include "KernelSupport.h"
#include "PolicyHostIsolation.h"
#include "PolicyResponse.h"
#include "PolicyTestSupport.h"
#include "support/LogCapture.h"
#include "support/ScratchDir.h"

namespace {

constexpr int kIsolationPort = 8080;

// Failures of a child, collected as lines and sent back through a pipe.
struct IsolationChildReport {
  std::ostringstream lines;
  void Check(bool ok, const std::string& what) {
    if (!ok) lines << what << "\n";
  }
};

int IsolationRunTool(const std::vector<std::string>& argv, std::string* output = nullptr) {
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return -1;
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    dup2(out[1], 2);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  close(out[1]);
  std::string text;
  char buffer[4096];
  ssize_t n;
  while ((n = read(out[0], buffer, sizeof(buffer))) > 0) text.append(buffer, static_cast<size_t>(n));
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (output != nullptr) *output = text;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The peer namespace: a process in its own network namespace that echoes on every address.
struct IsolationPeer {
  pid_t pid = -1;
  std::string nsPath;

  bool Start() {
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0) return false;
    pid = fork();
    if (pid == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      close(ready[0]);
      if (unshare(CLONE_NEWNET) != 0) _exit(1);
      const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      const int one = 1;
      setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
      sockaddr_in any{};
      any.sin_family = AF_INET;
      any.sin_port = htons(kIsolationPort);
      if (bind(listener, reinterpret_cast<sockaddr*>(&any), sizeof(any)) != 0 || listen(listener, 64) != 0)
        _exit(2);
      if (write(ready[1], "r", 1) != 1) _exit(3);
      close(ready[1]);
      for (int served = 0; served < 200; ++served) {
        const int connection = accept(listener, nullptr, nullptr);
        if (connection < 0) continue;
        if (fork() == 0) {
          char buffer[256];
          ssize_t n;
          while ((n = read(connection, buffer, sizeof(buffer))) > 0) {
            if (write(connection, buffer, static_cast<size_t>(n)) != n) break;
          }
          _exit(0);
        }
        close(connection);
      }
      _exit(0);
    }
    close(ready[1]);
    char c = 0;
    const bool ok = read(ready[0], &c, 1) == 1;
    close(ready[0]);
    nsPath = "/proc/" + std::to_string(pid) + "/ns/net";
    return ok;
  }
  int Run(std::vector<std::string> argv) {
    argv.insert(argv.begin(), {"/usr/bin/nsenter", "--net=" + nsPath});
    return IsolationRunTool(argv);
  }
  ~IsolationPeer() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
};

// Connects with a deadline and checks the echo; the socket is kept when `kept` is given. With
// mapped set, an IPv6 socket connects to the v4-mapped address, as gRPC's do.
bool IsolationConnect(const std::string& address, int* kept = nullptr, int port = kIsolationPort,
                      bool mapped = false) {
  const int fd = socket(mapped ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, address.c_str(), &peer.sin_addr);
  sockaddr_in6 peer6{};
  peer6.sin6_family = AF_INET6;
  peer6.sin6_port = peer.sin_port;
  inet_pton(AF_INET6, ("::ffff:" + address).c_str(), &peer6.sin6_addr);
  const bool connected =
      mapped ? connect(fd, reinterpret_cast<sockaddr*>(&peer6), sizeof(peer6)) == 0
             : connect(fd, reinterpret_cast<sockaddr*>(&peer), sizeof(peer)) == 0;
  bool ok = connected || errno == EINPROGRESS;
  pollfd wait{fd, POLLOUT, 0};
  ok = ok && poll(&wait, 1, 1500) == 1;
  int error = 0;
  socklen_t length = sizeof(error);
  ok = ok && getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
  if (ok && port == kIsolationPort) {
    ok = write(fd, "ping", 4) == 4;
    pollfd readable{fd, POLLIN, 0};
    char echo[4] = {};
    ok = ok && poll(&readable, 1, 1500) == 1 && read(fd, echo, 4) == 4 && memcmp(echo, "ping", 4) == 0;
  }
  if (ok && kept != nullptr) {
    *kept = fd;
    return true;
  }
  close(fd);
  return ok;
}

bool IsolationEchoOver(int fd) {
  if (write(fd, "pong", 4) != 4) return false;
  pollfd readable{fd, POLLIN, 0};
  char echo[4] = {};
  return poll(&readable, 1, 1500) == 1 && read(fd, echo, 4) == 4 && memcmp(echo, "pong", 4) == 0;
}

// A process that connects once told to: it exists (with its name) before the allow lists are
// computed. With a parent given, it is that parent's child.
struct IsolationConnector {
  pid_t pid = -1;
  pid_t parent = -1;
  int go = -1;
  int result = -1;

  void Start(const std::string& comm, const std::string& address, bool underOwnParent) {
    int goPipe[2], resultPipe[2], ready[2];
    if (pipe2(goPipe, O_CLOEXEC) != 0 || pipe2(resultPipe, O_CLOEXEC) != 0 || pipe2(ready, O_CLOEXEC) != 0) return;
    const pid_t first = fork();
    if (first == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      prctl(PR_SET_NAME, underOwnParent ? "mgmt-agent" : comm.c_str());
      if (underOwnParent && fork() != 0) {
        // The stand-in management agent: waits for its child.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        close(ready[1]);
        wait(nullptr);
        char c;
        while (read(goPipe[0], &c, 1) > 0) {
        }
        _exit(0);
      }
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (underOwnParent) prctl(PR_SET_NAME, comm.c_str());
      if (write(ready[1], "r", 1) != 1) _exit(3);
      char c;
      if (read(goPipe[0], &c, 1) != 1) _exit(4);
      const char outcome = IsolationConnect(address) ? 'y' : 'n';
      if (write(resultPipe[1], &outcome, 1) != 1) _exit(5);
      _exit(0);
    }
    close(goPipe[0]);
    close(resultPipe[1]);
    close(ready[1]);
    char c;
    if (read(ready[0], &c, 1) != 1) c = 0;
    close(ready[0]);
    pid = first;
    parent = underOwnParent ? first : -1;
    go = goPipe[1];
    result = resultPipe[0];
  }
  bool Connect() {
    char c = 0;
    if (write(go, "g", 1) != 1 || read(result, &c, 1) != 1) return false;
    return c == 'y';
  }
  ~IsolationConnector() {
    if (go >= 0) close(go);
    if (result >= 0) close(result);
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
};

bool IsolationBpfMountedAt(const char* path) {
  FILE* table = setmntent("/proc/mounts", "re");
  bool found = false;
  while (table != nullptr && !found) {
    const mntent* entry = getmntent(table);
    if (entry == nullptr) break;
    found = std::string(entry->mnt_dir) == path && std::string(entry->mnt_type) == "bpf";
  }
  if (table != nullptr) endmntent(table);
  return found;
}

std::string IsolationEgressFilters(const std::string& device) {
  std::string text;
  IsolationRunTool({"/usr/sbin/tc", "filter", "show", "dev", device, "egress"}, &text);
  return text;
}

bool IsolationContains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The built objects under their install names, as the installer places them: the kprobe hook of
// this processor as KprobeConnectHook.bpf.o.
void CopyIsolationObjects(const ScratchDir& install) {
  const std::string built = NORVANE_TEST_EBPF_OBJECTS;
  for (const char* name : {"TcFilter.bpf.o", "TracepointConnectHook.bpf.o"})
    IsolationRunTool({"/bin/cp", built + "/" + name, install / name});
#if defined(__aarch64__)
  const char* kprobe = "KprobeConnectHook_arm64.bpf.o";
#else
  const char* kprobe = "KprobeConnectHook_x64.bpf.o";
#endif
  IsolationRunTool({"/bin/cp", built + "/" + kprobe, install / "KprobeConnectHook.bpf.o"});
}

// Runs the body in a child with new mount and network namespaces: a private propagation, the
// BPF file system unmounted from the copy, lo up, objects copied into a private install. The
// host's namespaces are never changed.
std::string InIsolationNamespaces(const std::string& objects,
                                  const std::function<void(IsolationChildReport&, const std::string& objects)>& body) {
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) return "pipe";
  const pid_t pid = fork();
  if (pid == 0) {
    close(report[0]);
    IsolationChildReport child;
    if (unshare(CLONE_NEWNS | CLONE_NEWNET) != 0) {
      child.Check(false, std::string("unshare: ") + strerror(errno));
    } else if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      child.Check(false, "private propagation");
    } else {
      // The copy of the host's BPF file system is the host's: it goes from this namespace.
      while (IsolationBpfMountedAt("/sys/fs/bpf") && umount2("/sys/fs/bpf", MNT_DETACH) == 0) {
      }
      IsolationRunTool({"/usr/sbin/ip", "link", "set", "lo", "up"});
      body(child, objects);
    }
    const std::string text = child.lines.str();
    if (write(report[1], text.data(), text.size()) < 0) _exit(2);
    _exit(0);
  }
  close(report[1]);
  std::string text;
  char buffer[4096];
  ssize_t n;
  while ((n = read(report[0], buffer, sizeof(buffer))) > 0) text.append(buffer, static_cast<size_t>(n));
  close(report[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) text += "the child died\n";
  return text;
}

// A veth from here into the peer, with the peer's addresses.
bool IsolationVeth(IsolationPeer& peer, const std::string& here, const std::string& there,
                   const std::string& hereAddress, const std::vector<std::string>& thereAddresses) {
  if (IsolationRunTool({"/usr/sbin/ip", "link", "add", here, "type", "veth", "peer", "name", there, "netns",
               std::to_string(peer.pid)}) != 0)
    return false;
  bool ok = IsolationRunTool({"/usr/sbin/ip", "addr", "add", hereAddress, "dev", here}) == 0 &&
            IsolationRunTool({"/usr/sbin/ip", "link", "set", here, "up"}) == 0;
  for (const std::string& address : thereAddresses)
    ok = ok && peer.Run({"/usr/sbin/ip", "addr", "add", address, "dev", there}) == 0;
  return ok && peer.Run({"/usr/sbin/ip", "link", "set", there, "up"}) == 0 &&
         peer.Run({"/usr/sbin/ip", "link", "set", "lo", "up"}) == 0;
}

class HostIsolationKernelTest : public testing::Test {
 protected:
  void SetUp() override {
    const std::string reason = KernelSkipReason();
    if (!reason.empty()) GTEST_SKIP() << reason;
    if (access("/usr/sbin/ip", X_OK) != 0 || access("/usr/sbin/tc", X_OK) != 0) GTEST_SKIP() << "needs ip and tc";
    CopyIsolationObjects(objects_);
  }
  // The objects as a private install holds them.
  ScratchDir objects_;
};

std::pair<std::string, std::string> IsolationPass(bool enabled, const std::vector<UnicodeString>& names,
                                                  const std::string& exceptions) {
  auto section = std::make_shared<PolicyHostIsolation>();
  section->allowed = true;
  section->isolationEnabled = enabled;
  section->allowedProcesses = names;
  Value::Map response;
  const ArtifactMap artifacts = {{HostIsolationLists::kExceptionListArtifact, exceptions}};
  HostIsolation::Configure(section, artifacts, response);
  return {PolicyResponse::GetActionStatus(response, PolicyAction::ConfigureHostIsolation),
          PolicyTestSupport::ActionMessage(response, "configure_host_isolation")};
}

bool IsolationPinExists(const char* name) { return access((std::string(HI_PIN_DIR "/") + name).c_str(), F_OK) == 0; }

TEST_F(HostIsolationKernelTest, IsolateLetsOnlyTheAllowedThroughAndReleaseRestoresAll) {
  const std::string failures = InIsolationNamespaces(objects_.Path(), [](IsolationChildReport& report, const std::string& objects) {
    IsolationPeer peer;
    report.Check(peer.Start(), "peer namespace");
    report.Check(IsolationVeth(peer, "hiA", "hiB", "192.0.2.1/24",
                               {"192.0.2.2/24", "192.0.2.3/24", "192.0.2.4/24", "192.0.2.5/24", "192.0.2.6/24",
                                "192.0.2.7/24", "192.0.2.8/24"}),
                 "veth");
    // A foreign filter after ours, which isolation and release leave in place.
    report.Check(IsolationRunTool({"/usr/sbin/tc", "qdisc", "add", "dev", "hiA", "clsact"}) == 0, "clsact");
    // This kernel has no matchall: a classic BPF program that never matches stands in.
    report.Check(IsolationRunTool({"/usr/sbin/tc", "filter", "add", "dev", "hiA", "egress", "pref", "60000", "bpf",
                          "bytecode", "1,6 0 0 0,"}) == 0,
                 "foreign filter");
    const int local = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in loopback{};
    loopback.sin_family = AF_INET;
    loopback.sin_port = htons(9090);
    loopback.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    report.Check(bind(local, reinterpret_cast<sockaddr*>(&loopback), sizeof(loopback)) == 0 && listen(local, 16) == 0,
                 "loopback listener");

    EbpfIsolationSettings settings;
    settings.objectDirectory = objects;
    EbpfIsolation& isolation = EbpfIsolation::Instance();
    isolation.ResetForTest();
    isolation.Configure(settings);
    report.Check(isolation.IsEbpfSupported(), "the trial");
    report.Check(!IsolationBpfMountedAt("/sys/fs/bpf"), "the trial unmounts what it mounted");
    AgentGlobals::Instance().HostIsolationSupported.Set(true);

    // The filter allows by destination: the agent's own peer (.6) opens for everyone, so each
    // check below has an address of its own.
    int ownConnection = -1;
    report.Check(IsolationConnect("192.0.2.6", &ownConnection), "own connection before isolation");
    int ownMappedConnection = -1;
    report.Check(IsolationConnect("192.0.2.7", &ownMappedConnection, kIsolationPort, true),
                 "own v4-mapped connection before isolation");
    IsolationConnector agentChild, named, stranger;
    agentChild.Start("agentchild", "192.0.2.4", true);
    named.Start("endpoint_sensors_kernel_tests", "192.0.2.5", false);
    stranger.Start("stranger", "192.0.2.2", false);
    HostIsolation::ResetForTest();
    HostIsolation::Wiring wiring;
    const int32_t agent = agentChild.parent;
    wiring.agentPid = [agent] { return agent; };
    wiring.monitorPeriodMs = 60000;
    report.Check(HostIsolation::Start(std::move(wiring)) == StatusCode::Success, "start");

    const std::string exceptions = R"({"entries":[{"entries":[{"value":"192.0.2.3/32"}]}]})";
    const auto [status, message] = IsolationPass(true, {"endpoint_sensors_kernel_tests"}, exceptions);
    report.Check(status == "success" && IsolationContains(message, "Host is isolated"), "isolate: " + status + " " + message);
    report.Check(IsolationBpfMountedAt("/sys/fs/bpf"), "isolation leaves the BPF file system mounted");
    for (const char* pin : {"allowed_IPs", "allowed_pids", "allowed_subnets", "agent_peers"})
      report.Check(IsolationPinExists(pin), std::string("pin ") + pin);
    const std::string filters = IsolationEgressFilters("hiA");
    report.Check(IsolationContains(filters, "TcFilter.bpf.o:[.text]") && IsolationContains(filters, "direct-action") &&
                     IsolationContains(filters, "pref " + std::to_string(NETLINK_FILTER_PRIORITY)),
                 "our filter: " + filters);
    report.Check(IsolationContains(filters, "bytecode"), "foreign filter kept: " + filters);

    report.Check(!stranger.Connect(), "a stranger reaches .2");
    IsolationConnector strangerToException, strangerToLoopback, strangerToAgentsPeer;
    strangerToException.Start("stranger", "192.0.2.3", false);
    report.Check(strangerToException.Connect(), "the exception .3 is not reachable");
    report.Check(agentChild.Connect(), "the agent's child does not reach .4");
    report.Check(named.Connect(), "the allowed process does not reach .5");
    report.Check(IsolationEchoOver(ownConnection), "the agent's own connection was cut");
    report.Check(IsolationEchoOver(ownMappedConnection), "the agent's own v4-mapped connection was cut");
    IsolationConnector strangerStill;
    strangerStill.Start("stranger", "192.0.2.2", false);
    report.Check(!strangerStill.Connect(), "the allowed processes opened .2 for a stranger");
    report.Check(IsolationConnect("192.0.2.2"), "the agent's own new connection was refused");
    report.Check(IsolationConnect("192.0.2.8", nullptr, kIsolationPort, true),
                 "the agent's own new v4-mapped connection was refused");
    report.Check(IsolationConnect("127.0.0.1", nullptr, 9090), "loopback");

    const auto released = IsolationPass(false, {}, exceptions);
    report.Check(released.first == "success" && IsolationContains(released.second, "Host is not isolated"),
                 "release: " + released.first + " " + released.second);
    for (const char* pin : {"allowed_IPs", "allowed_pids", "allowed_subnets", "agent_peers"})
      report.Check(!IsolationPinExists(pin), std::string("pin left: ") + pin);
    const std::string after = IsolationEgressFilters("hiA");
    report.Check(!IsolationContains(after, "TcFilter") && IsolationContains(after, "bytecode"), "after release: " + after);
    IsolationConnector strangerAfter;
    strangerAfter.Start("stranger", "192.0.2.2", false);
    report.Check(strangerAfter.Connect(), "release did not restore .2");
    HostIsolation::Stop();
    report.Check(access(HI_PIN_TOP, F_OK) != 0, "stop leaves the pin folder");
    HostIsolation::ResetForTest();
    if (ownConnection >= 0) close(ownConnection);
    if (ownMappedConnection >= 0) close(ownMappedConnection);
    close(local);
  });
  EXPECT_EQ(failures, "");
}

TEST_F(HostIsolationKernelTest, AFailedAttachUndoesEverythingAndANewInterfaceIsCoveredNextPass) {
  const std::string failures = InIsolationNamespaces(objects_.Path(), [](IsolationChildReport& report, const std::string& objects) {
    IsolationPeer peer;
    report.Check(peer.Start(), "peer namespace");
    report.Check(IsolationVeth(peer, "hiA", "hiB", "192.0.2.1/24", {"192.0.2.2/24"}), "veth A");
    report.Check(IsolationVeth(peer, "hiC", "hiD", "192.0.2.9/24", {"192.0.2.10/24"}), "veth C");
    std::vector<std::string> names = {"lo", "hiA", "hiC", "ghost0"};
    EbpfIsolationSettings settings;
    settings.objectDirectory = objects;
    settings.listInterfaces = [&names](std::vector<std::string>& out) {
      out = names;
      return StatusCode(StatusCode::Success);
    };
    EbpfIsolation& isolation = EbpfIsolation::Instance();
    isolation.ResetForTest();
    isolation.Configure(settings);
    report.Check(isolation.Enable() == StatusCode::ExternalFailure, "the third interface fails");
    for (const char* device : {"hiA", "hiC"})
      report.Check(!IsolationContains(IsolationEgressFilters(device), "TcFilter"), std::string("left on ") + device);
    report.Check(!isolation.HookLoaded(), "the hook stays loaded");
    report.Check(!IsolationPinExists("allowed_IPs"), "pins stay");

    names = {"lo", "hiA"};
    report.Check(isolation.Enable() == StatusCode::Success, "enable");
    report.Check(isolation.HookMethod() == 3, "the stand-in hook: method " + std::to_string(isolation.HookMethod()));
    report.Check(IsolationContains(IsolationEgressFilters("hiA"), "TcFilter"), "hiA covered");
    report.Check(!IsolationContains(IsolationEgressFilters("hiC"), "TcFilter"), "hiC covered early");
    names = {"lo", "hiA", "hiC"};
    report.Check(isolation.Enable() == StatusCode::Success, "second pass");
    report.Check(IsolationContains(IsolationEgressFilters("hiC"), "TcFilter"), "the new interface hiC is not covered");
    report.Check(isolation.AttachedInterfaces() == std::vector<std::string>({"hiA", "hiC"}), "attached list");
    // A crash forgets what it attached; the next start replaces the filter left behind.
    isolation.ResetForTest();
    isolation.Configure(settings);
    report.Check(isolation.Enable() == StatusCode::Success, "enable over a filter left behind");
    const std::string replaced = IsolationEgressFilters("hiA");
    size_t ours = 0;
    for (size_t at = replaced.find("TcFilter.bpf.o:[.text]"); at != std::string::npos;
         at = replaced.find("TcFilter.bpf.o:[.text]", at + 1))
      ++ours;
    report.Check(ours == 1, "filters of ours after the restart: " + replaced);

    // Limits: full lists are taken whole.
    SubnetList subnets;
    for (uint32_t i = 0; i < 256; ++i)
      subnets.push_back(std::make_shared<Ipv4Subnet>(Ipv4Subnet{htonl(0xC6336400u + i), 0xFFFFFFFFu}));
    report.Check(isolation.SetSubnets(subnets) == StatusCode::Success, "256 subnets");
    std::vector<int64_t> pids;
    for (int64_t i = 1; i <= 128; ++i) pids.push_back(100000 + i);
    report.Check(isolation.SetPids(pids) == StatusCode::Success, "128 pids");
    // Removing one entry rewrites the map; the dropped one is gone.
    subnets.erase(subnets.begin());
    report.Check(isolation.SetSubnets(subnets) == StatusCode::Success, "255 subnets");
    const int map = bpf_obj_get(HI_PIN_DIR "/allowed_subnets");
    hi_subnet_key dropped{32, htonl(0xC6336400u)}, kept{32, htonl(0xC6336401u)};
    uint32_t value = 0;
    report.Check(map >= 0 && bpf_map_lookup_elem(map, &dropped, &value) != 0, "the removed subnet stays");
    report.Check(map >= 0 && bpf_map_lookup_elem(map, &kept, &value) == 0, "a kept subnet is gone");
    if (map >= 0) close(map);

    report.Check(isolation.Disable(true) == StatusCode::Success, "release");
    for (const char* device : {"hiA", "hiC"})
      report.Check(!IsolationContains(IsolationEgressFilters(device), "TcFilter"), std::string("left after release on ") + device);
    isolation.Shutdown();
    isolation.ResetForTest();
  });
  EXPECT_EQ(failures, "");
}

TEST_F(HostIsolationKernelTest, AFailedTrialLeavesEverythingUnsupported) {
  const std::string failures = InIsolationNamespaces(objects_.Path(), [](IsolationChildReport& report, const std::string&) {
    ScratchDir empty;
    EbpfIsolationSettings settings;
    settings.objectDirectory = empty.Path();
    EbpfIsolation& isolation = EbpfIsolation::Instance();
    isolation.ResetForTest();
    isolation.Configure(settings);
    report.Check(!isolation.IsEbpfSupported(), "a trial without objects succeeded");
    report.Check(!IsolationBpfMountedAt("/sys/fs/bpf"), "the failed trial leaves bpffs mounted");
    report.Check(access(HI_PIN_TOP, F_OK) != 0, "the failed trial leaves its folders");
    report.Check(isolation.Enable() == StatusCode::NotSupported, "enable");
    report.Check(isolation.Disable(true) == StatusCode::NotSupported, "disable");
    report.Check(isolation.SetSubnets({}) == StatusCode::NotSupported, "subnets");
    report.Check(isolation.SetPids({}) == StatusCode::NotSupported, "pids");
    report.Check(!isolation.IsEbpfSupported(), "a second trial");
    isolation.ResetForTest();
  });
  EXPECT_EQ(failures, "");
}

// The trial of every start (the kprobe forms that this kernel may refuse, then the stand-in) and
// the release of a host that was never isolated (filters removed from interfaces that have none)
// read as healthy steps, with nothing at warning or above.
TEST_F(HostIsolationKernelTest, ATrialAndTheReleaseOfAHostNeverIsolatedLogNothingAtWarning) {
  const std::string failures = InIsolationNamespaces(objects_.Path(), [](IsolationChildReport& report, const std::string& objects) {
    EbpfIsolationSettings settings;
    settings.objectDirectory = objects;
    EbpfIsolation& isolation = EbpfIsolation::Instance();
    isolation.ResetForTest();
    isolation.Configure(settings);
    report.Check(IsolationRunTool({"/usr/sbin/ip", "link", "add", "hi-quiet0", "type", "veth", "peer",
                                   "name", "hi-quiet1"}) == 0,
                 "interfaces without a filter");
    LogCapture alarms({LogWarning, LogError});
    report.Check(isolation.IsEbpfSupported(), "the trial failed");
    report.Check(isolation.Disable(true) == StatusCode::Success, "release");
    for (const std::string& line : alarms.Lines()) report.Check(false, "logged: " + line);
    isolation.ResetForTest();
  });
  EXPECT_EQ(failures, "");
}

TEST_F(HostIsolationKernelTest, MapsClearAndFillByTheirPins) {
  const std::string failures = InIsolationNamespaces(objects_.Path(), [](IsolationChildReport& report, const std::string&) {
    report.Check(mount("none", "/sys/fs/bpf", "bpf", 0, nullptr) == 0, "bpffs");
    mkdir(HI_PIN_TOP, 0700);
    mkdir(HI_PIN_DIR, 0700);
    const auto count = [](const char* path) {
      const int fd = bpf_obj_get(path);
      if (fd < 0) return -1;
      uint32_t key = 0, next = 0;
      int n = 0;
      const void* at = nullptr;
      while (bpf_map_get_next_key(fd, at, &next) == 0) {
        key = next;
        at = &key;
        ++n;
      }
      close(fd);
      return n;
    };
    const char* pids = ebp_map_definitions[EBP_ALLOWED_PIDS].pin_path;
    report.Check(ebp_allowed_pids_clear() == 0, "clear with a missing pin");
    report.Check(access(pids, F_OK) != 0, "clearing pins a map");
    for (int keys : {1, 3}) {
      for (int i = 0; i < keys; ++i) report.Check(ebp_allowed_pids_add(static_cast<uint32_t>(10 + i)) == 0, "add");
      report.Check(count(pids) == keys, "keys written: " + std::to_string(count(pids)));
      report.Check(ebp_allowed_pids_clear() == 0, "clear");
      report.Check(count(pids) == 0, "keys left: " + std::to_string(count(pids)));
    }
    report.Check(ebp_allowed_pids_delete(77) != 0, "deleting a missing key");
    report.Check(ebp_allowed_ips_delete(1) != 0, "deleting from a missing map");
    report.Check(netlink_qdisc_add("no-such-dev0") == -1, "qdisc on a missing device");
    report.Check(netlink_filter_del("no-such-dev0") == -1, "filter on a missing device");
  });
  EXPECT_EQ(failures, "");
}

}  // namespace

namespace {

// The kprobe connect hook loads by methods 0 to 2 where the kernel has kprobes; this one may
// not, and then the stand-in carries isolation.
TEST_F(HostIsolationKernelTest, TheKprobeHookLoadsWhereTheKernelHasKprobes) {
  if (access("/sys/bus/event_source/devices/kprobe", F_OK) != 0)
    GTEST_SKIP() << "kprobes are not built into this kernel; the tracepoint hook stands in";
  const std::string failures = InIsolationNamespaces(objects_.Path(), [](IsolationChildReport& report, const std::string& objects) {
    EbpfIsolationSettings settings;
    settings.objectDirectory = objects;
    EbpfIsolation& isolation = EbpfIsolation::Instance();
    isolation.ResetForTest();
    isolation.Configure(settings);
    report.Check(isolation.EnableHostIsolation(true) == StatusCode::Success, "probe");
    report.Check(isolation.HookMethod() >= 0 && isolation.HookMethod() <= 2,
                 "the kprobe hook did not load: method " + std::to_string(isolation.HookMethod()));
    isolation.Disable(false);
    isolation.EbpfDeinit();
    isolation.ResetForTest();
  });
  EXPECT_EQ(failures, "");
}

}  // namespace

namespace {

// Out of descriptors, an isolation fails as a whole and leaves nothing behind; with them back it
// works.
TEST_F(HostIsolationKernelTest, OutOfDescriptorsIsolationFailsWithoutLeavingHalfOfIt) {
  const std::string failures = InIsolationNamespaces(objects_.Path(), [](IsolationChildReport& report, const std::string& objects) {
    IsolationPeer peer;
    report.Check(peer.Start(), "peer namespace");
    report.Check(IsolationVeth(peer, "hiA", "hiB", "192.0.2.1/24", {"192.0.2.2/24"}), "veth");
    EbpfIsolationSettings settings;
    settings.objectDirectory = objects;
    settings.listInterfaces = [](std::vector<std::string>& out) {
      out = {"lo", "hiA"};
      return StatusCode(StatusCode::Success);
    };
    EbpfIsolation& isolation = EbpfIsolation::Instance();
    isolation.ResetForTest();
    isolation.Configure(settings);
    report.Check(isolation.EbpfInit() == StatusCode::Success, "init");
    // Every descriptor taken but a few, more at each round: the objects, maps and netlink sockets
    // run out at every step on the way, until the isolation fits.
    bool succeeded = false;
    for (int spare = 1; spare <= 64 && !succeeded; ++spare) {
      std::vector<int> taken;
      for (int fd; (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) taken.push_back(fd);
      for (int i = 0; i < spare && !taken.empty(); ++i) {
        close(taken.back());
        taken.pop_back();
      }
      succeeded = isolation.Enable() == StatusCode::Success;
      for (int fd : taken) close(fd);
      if (succeeded) break;
      const std::string left = IsolationEgressFilters("hiA");
      report.Check(!IsolationContains(left, "TcFilter"), "with " + std::to_string(spare) + " spare a filter was left: " + left);
      report.Check(!isolation.HookLoaded(), "with " + std::to_string(spare) + " spare the hook was left loaded");
      report.Check(isolation.AttachedInterfaces().empty(), "with " + std::to_string(spare) + " spare attached");
    }
    report.Check(succeeded, "isolation never fitted into 64 descriptors");
    report.Check(isolation.Disable(true) == StatusCode::Success, "release after the rounds");
    report.Check(isolation.Enable() == StatusCode::Success, "isolation with descriptors back");
    report.Check(IsolationContains(IsolationEgressFilters("hiA"), "TcFilter"), "no filter after recovery");
    report.Check(isolation.Disable(true) == StatusCode::Success, "release");
    isolation.Shutdown();
    isolation.ResetForTest();
  });
  EXPECT_EQ(failures, "");
}

}  // namespace
