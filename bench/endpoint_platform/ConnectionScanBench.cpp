#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "Buffer.h"
#include "File.h"
#include "NetworkHelper.h"
#include "PlatformNetwork.h"

namespace {

// About 5,000 sockets of this process: connected loopback pairs behind one listener.
class HeldSockets {
 public:
  explicit HeldSockets(int pairs) {
    struct rlimit limit;
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    listen(listener_, 8192);
    socklen_t length = sizeof(address);
    getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    for (int i = 0; i < pairs; ++i) {
      int client = socket(AF_INET, SOCK_STREAM, 0);
      if (client < 0 || connect(client, reinterpret_cast<sockaddr*>(&address), length) != 0) break;
      fds_.push_back(client);
      int accepted = accept(listener_, nullptr, nullptr);
      if (accepted < 0) break;
      fds_.push_back(accepted);
    }
  }
  ~HeldSockets() {
    for (int fd : fds_) close(fd);
    close(listener_);
  }
  size_t Count() const { return fds_.size() + 1; }

 private:
  int listener_ = -1;
  std::vector<int> fds_;
};

HeldSockets& Sockets() {
  static HeldSockets sockets(2500);
  return sockets;
}

// Reading the IPv4 TCP table and attributing every row to its process.
void BM_ConnectionScan(benchmark::State& state) {
  Sockets();
  size_t rows = 0;
  for (auto _ : state) {
    std::vector<NetworkConnection> list;
    PlatformNetwork::ReadTcpTable(list);
    PlatformNetwork::AddMetadataToConnections(list);
    rows = list.size();
    benchmark::DoNotOptimize(list.data());
  }
  state.counters["sockets"] = static_cast<double>(Sockets().Count());
  state.counters["rows"] = static_cast<double>(rows);
}
BENCHMARK(BM_ConnectionScan)->Unit(benchmark::kMillisecond);

// Every table (IPv4, IPv6, unix) as the process details read them.
void BM_ReadAllConnections(benchmark::State& state) {
  Sockets();
  size_t rows = 0;
  for (auto _ : state) {
    std::vector<NetworkConnection> list;
    NetworkHelper::ReadConnections(NetworkHelper::TablesAll, list);
    rows = list.size();
    benchmark::DoNotOptimize(list.data());
  }
  state.counters["rows"] = static_cast<double>(rows);
}
BENCHMARK(BM_ReadAllConnections)->Unit(benchmark::kMillisecond);

// The walk of /proc alone, on rows read once.
void BM_AttributeSockets(benchmark::State& state) {
  Sockets();
  std::vector<NetworkConnection> rows;
  PlatformNetwork::ReadTcpTable(rows);
  for (auto _ : state) {
    std::vector<NetworkConnection> list = rows;
    PlatformNetwork::AddMetadataToConnections(list);
    benchmark::DoNotOptimize(list.data());
  }
  state.counters["rows"] = static_cast<double>(rows.size());
}
BENCHMARK(BM_AttributeSockets)->Unit(benchmark::kMillisecond);

// The table text alone, without the walk of /proc.
void BM_ParseTcpTable(benchmark::State& state) {
  Sockets();
  Buffer buffer;
  File::ReadFile("/proc/net/tcp", buffer, false, 1 << 30);
  std::string content(reinterpret_cast<const char*>(buffer.GetData()), buffer.GetSize());
  size_t rows = 0;
  for (auto _ : state) {
    std::vector<NetworkConnection> list;
    PlatformNetwork::ReadConnectionTable(list, true, content);
    rows = list.size();
    benchmark::DoNotOptimize(list.data());
  }
  state.counters["rows"] = static_cast<double>(rows);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * content.size()));
}
BENCHMARK(BM_ParseTcpTable)->Unit(benchmark::kMillisecond);

}  // namespace
