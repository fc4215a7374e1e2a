// The egress filter alone under BPF_PROG_TEST_RUN, and isolate plus release over 16 veths. The
// program moves itself into new mount and network namespaces first, with its own BPF file
// system: nothing of the host is touched.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <bpf/bpf.h>
#include <bpf/libbpf.h>
#include <linux/if_ether.h>
#include <linux/ip.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "EbpfIsolation.h"
#include "EbpfSupport.h"

namespace {

const std::string kBenchObjects = NORVANE_BUILD_DIR "/eBPF";

int BenchRun(const std::vector<std::string>& argv) {
  const pid_t pid = fork();
  if (pid == 0) {
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::vector<uint8_t> Ipv4Packet(const char* destination) {
  std::vector<uint8_t> packet(ETH_HLEN + sizeof(iphdr) + 8, 0);
  ethhdr eth{};
  eth.h_proto = htons(ETH_P_IP);
  std::memcpy(packet.data(), &eth, sizeof(eth));
  iphdr ip{};
  ip.version = 4;
  ip.ihl = 5;
  ip.protocol = IPPROTO_UDP;
  ip.tot_len = htons(static_cast<uint16_t>(sizeof(iphdr) + 8));
  inet_pton(AF_INET, "192.0.2.1", &ip.saddr);
  inet_pton(AF_INET, destination, &ip.daddr);
  std::memcpy(packet.data() + ETH_HLEN, &ip, sizeof(ip));
  return packet;
}

// One verdict per packet kind: the kernel measures the runs itself.
void BM_TcFilterVerdict(benchmark::State& state) {
  bpf_object* object = bpf_object__open_file((kBenchObjects + "/TcFilter.bpf.o").c_str(), nullptr);
  if (object == nullptr || bpf_object__load(object) != 0) {
    state.SkipWithError("the filter does not load");
    return;
  }
  const int ips = bpf_object__find_map_fd_by_name(object, "allowed_IPs");
  const int subnets = bpf_object__find_map_fd_by_name(object, "allowed_subnets");
  uint32_t allowed = 0, one = 1;
  inet_pton(AF_INET, "192.0.2.2", &allowed);
  bpf_map_update_elem(ips, &allowed, &one, BPF_ANY);
  hi_subnet_key subnet{24, 0};
  inet_pton(AF_INET, "198.51.100.0", &subnet.addr);
  bpf_map_update_elem(subnets, &subnet, &one, BPF_ANY);
  const char* destinations[] = {"192.0.2.2", "198.51.100.7", "203.0.113.9"};
  std::vector<uint8_t> packet = Ipv4Packet(destinations[state.range(0)]);
  const int program = bpf_program__fd(bpf_object__next_program(object, nullptr));
  uint64_t nanoseconds = 0, runs = 0;
  for (auto _ : state) {
    LIBBPF_OPTS(bpf_test_run_opts, run, .data_in = packet.data(), .data_size_in = static_cast<uint32_t>(packet.size()),
                .repeat = 10000);
    if (bpf_prog_test_run_opts(program, &run) != 0) {
      state.SkipWithError("test run refused");
      break;
    }
    nanoseconds += run.duration;
    ++runs;
  }
  state.counters["ns_per_packet"] = runs ? static_cast<double>(nanoseconds) / static_cast<double>(runs) : 0;
  bpf_object__close(object);
}
BENCHMARK(BM_TcFilterVerdict)->Arg(0)->Arg(1)->Arg(2)->ArgNames({"address_subnet_dropped"});

void BM_IsolateAndRelease16Veths(benchmark::State& state) {
  std::vector<std::string> names;
  for (int i = 0; i < 16; ++i) {
    const std::string name = "hib" + std::to_string(i);
    if (BenchRun({"/usr/sbin/ip", "link", "add", name, "type", "veth", "peer", "name", name + "p"}) != 0) {
      state.SkipWithError("veth");
      return;
    }
    names.push_back(name);
    names.push_back(name + "p");
  }
  EbpfIsolationSettings settings;
  settings.objectDirectory = kBenchObjects;
  EbpfIsolation& isolation = EbpfIsolation::Instance();
  isolation.ResetForTest();
  isolation.Configure(settings);
  for (auto _ : state) {
    if (isolation.Enable() != StatusCode::Success || isolation.Disable(false) != StatusCode::Success) {
      state.SkipWithError("isolate or release failed");
      break;
    }
  }
  state.counters["interfaces"] = static_cast<double>(names.size());
  for (int i = 0; i < 16; ++i) BenchRun({"/usr/sbin/ip", "link", "del", "hib" + std::to_string(i)});
}
BENCHMARK(BM_IsolateAndRelease16Veths)->Unit(benchmark::kMillisecond);

// UDP packets over a veth into a second namespace, with and without the filter on the way out
// (the destination allowed, so every packet passes the whole lookup).
void BM_VethSendPerPacket(benchmark::State& state) {
  int ready[2];
  if (pipe(ready) != 0) return state.SkipWithError("pipe");
  const pid_t sink = fork();
  if (sink == 0) {
    close(ready[0]);
    if (unshare(CLONE_NEWNET) != 0) _exit(1);
    if (write(ready[1], "r", 1) != 1) _exit(2);
    pause();
    _exit(0);
  }
  close(ready[1]);
  char c = 0;
  if (read(ready[0], &c, 1) != 1) return state.SkipWithError("sink namespace");
  close(ready[0]);
  const std::string ns = "--net=/proc/" + std::to_string(sink) + "/ns/net";
  bool ok = BenchRun({"/usr/sbin/ip", "link", "add", "hpA", "type", "veth", "peer", "name", "hpB", "netns",
                      std::to_string(sink)}) == 0 &&
            BenchRun({"/usr/sbin/ip", "addr", "add", "192.0.2.1/24", "dev", "hpA"}) == 0 &&
            BenchRun({"/usr/sbin/ip", "link", "set", "hpA", "up"}) == 0 &&
            BenchRun({"/usr/bin/nsenter", ns, "/usr/sbin/ip", "addr", "add", "192.0.2.2/24", "dev", "hpB"}) == 0 &&
            BenchRun({"/usr/bin/nsenter", ns, "/usr/sbin/ip", "link", "set", "hpB", "up"}) == 0;
  EbpfIsolation& isolation = EbpfIsolation::Instance();
  if (ok && state.range(0) == 1) {
    isolation.ResetForTest();
    EbpfIsolationSettings settings;
    settings.objectDirectory = kBenchObjects;
    settings.listInterfaces = [](std::vector<std::string>& names) {
      names = {"hpA"};
      return StatusCode(StatusCode::Success);
    };
    isolation.Configure(settings);
    Ipv4Subnet peer;
    inet_pton(AF_INET, "192.0.2.2", &peer.address);
    ok = isolation.Enable() == StatusCode::Success &&
         isolation.SetSubnets({std::make_shared<Ipv4Subnet>(peer)}) == StatusCode::Success;
  }
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(9);
  inet_pton(AF_INET, "192.0.2.2", &to.sin_addr);
  // The neighbour is resolved before the timing starts.
  for (int i = 0; ok && i < 50; ++i) sendto(fd, "x", 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
  usleep(200000);
  char payload[64] = {};
  for (auto _ : state) {
    if (!ok) {
      state.SkipWithError("veth or isolation");
      break;
    }
    benchmark::DoNotOptimize(sendto(fd, payload, sizeof(payload), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)));
  }
  close(fd);
  if (state.range(0) == 1) {
    isolation.Disable(true);
    isolation.Shutdown();
    isolation.ResetForTest();
  }
  BenchRun({"/usr/sbin/ip", "link", "del", "hpA"});
  kill(sink, SIGKILL);
  waitpid(sink, nullptr, 0);
}
BENCHMARK(BM_VethSendPerPacket)->Arg(0)->Arg(1)->ArgNames({"filter"});

}  // namespace

int main(int argc, char** argv) {
  if (geteuid() != 0 || unshare(CLONE_NEWNS | CLONE_NEWNET) != 0 ||
      mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      mount("none", "/sys/fs/bpf", "bpf", 0, nullptr) != 0) {
    fprintf(stderr, "needs root to make its own namespaces and BPF file system\n");
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
