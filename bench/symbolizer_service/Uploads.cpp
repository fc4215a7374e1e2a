// Uploaded symbols into the database. BM_WriteRanges: one symbol file of 1M ranges through the
// range writer into a bulk indexer whose server answers every bulk request at once without
// storing; items are ranges, "allocs_per_range" counts the writer thread's allocations (the
// indexer's own threads excluded). The shared write pacing (131,072 documents, then a 1 s
// pause) is part of the figure. BM_ReturnPadsUpload: one 99 MiB return-pads part uploaded to
// a frame-symbolizer process on loopback; "peak_over_idle_per_part" is the growth of the
// process's peak resident memory over its idle size, divided by the part's size.
// Replacing the global allocator with malloc and free is what the warning cannot see through.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include <fcntl.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <new>
#include <random>
#include <sstream>
#include <thread>

#include "Executables.h"
#include "SymbfileWriter.h"
#include "TestServer.h"
#include "TrovexClient.h"

namespace {

thread_local bool tCounting = false;
std::atomic<uint64_t> gAllocations{0};

}  // namespace

void* operator new(std::size_t size) {
  if (tCounting) gAllocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace symbolizer;
const symbols::FileID kFile{0x0a0b0c0d01020304ULL, 0x1111222233334444ULL};

std::string Ranges(int count) {
  symbols::testsupport::SymbfileWriter w;
  w.Header();
  for (int i = 0; i < count; ++i) {
    ::symbfile::RangeV1 range;
    if (i == 0) {
      range.set_setelfva(0x400000);
    } else {
      range.set_deltaelfva(0x40);
    }
    range.set_length(0x40);
    range.set_funcstr("function_" + std::to_string(i % 5000));
    range.set_filestr("src/module_" + std::to_string(i % 300) + ".c");
    range.set_depth(static_cast<uint32_t>(i % 3));
    range.mutable_linetable()->add_offset(0);
    range.mutable_linetable()->add_linenumber(static_cast<uint32_t>(10 + i % 900));
    w.Range(range);
  }
  return w.Compressed();
}

void BM_WriteRanges(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  trovex::testserver::Options options;
  options.recordRequests = false;
  auto server = trovex::testserver::Server::Start(options);
  server->InjectFault(trovex::testserver::Fault::Status(200, -1, R"({"took":1,"errors":false,"items":[]})").On("POST"));
  auto service = tvqconfig::Service::NewService().value();
  agent::flags::FlagSet set("bench");
  (void)service->SourceConfigurations(set, {"-E", "output.trovex.hosts=" + server->Url()}, {});
  const std::string file = Ranges(count);
  uint64_t allocations = 0;
  for (auto _ : state) {
    auto client = newTrovexClient(trovex::Context::Background(), *service, nullptr, "").value();
    symbols::MemoryStream in(file);
    auto reader = std::move(symbols::symbfile::Reader::NewStream(in).value());
    gAllocations = 0;
    tCounting = true;
    symbols::Error err = writeRangeBasedDebugInfo(*client, kFile, *reader, true);
    tCounting = false;
    allocations += gAllocations.load();
    client->shutdown();
    if (err) {
      state.SkipWithError(err.Message().c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * count);
  state.counters["allocs_per_range"] =
      static_cast<double>(allocations) / static_cast<double>(std::max<int64_t>(1, state.iterations() * count));
}
BENCHMARK(BM_WriteRanges)->Arg(1000000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

uint64_t StatusKiB(pid_t pid, const char* field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field, 0) == 0) return std::strtoull(line.c_str() + std::strlen(field), nullptr, 10);
  }
  return 0;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A part of `size` bytes: 20,000 return pads, then records of a type the reader passes over,
// filled with random bytes so that compression keeps the size.
std::string ReturnPadsPart(size_t size) {
  symbols::testsupport::SymbfileWriter w;
  w.Header().StringTable({"caller", "callee", "pads.c"});
  for (int i = 0; i < 20000; ++i) {
    ::symbfile::ReturnPadV1 pad;
    if (i == 0) {
      pad.set_setelfva(0x500000);
    } else {
      pad.set_deltaelfva(0x10);
    }
    pad.add_func(0);
    pad.add_func(1);
    pad.add_file(2);
    pad.add_file(2);
    pad.add_line(static_cast<uint32_t>(i % 1000));
    pad.add_line(7);
    w.ReturnPad(pad);
  }
  std::mt19937_64 random(7);
  std::string filler(1 << 20, '\0');
  std::string raw = w.Bytes();
  while (symbols::testsupport::ZstdCompress(raw, 1).size() + filler.size() < size) {
    for (size_t i = 0; i < filler.size(); i += 8) {
      uint64_t v = random();
      std::memcpy(filler.data() + i, &v, 8);
    }
    w.Record(99, filler);
    raw = w.Bytes();
  }
  std::string part = symbols::testsupport::ZstdCompress(raw, 1);
  return part;
}

int Connect(uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

void BM_ReturnPadsUpload(benchmark::State& state) {
  const std::string part = ReturnPadsPart(99u << 20);
  trovex::testserver::Options options;
  options.recordRequests = false;
  auto server = trovex::testserver::Server::Start(options);
  for (const char* alias : {"profiling-stackframes", "profiling-returnpads-private"}) server->SetAlias(alias, alias);
  const std::string dir = "/tmp/bench-uploads-" + std::to_string(getpid());
  mkdir(dir.c_str(), 0700);
  const std::string config = dir + "/config.yml", log = dir + "/log";
  std::ofstream(config) << "frame-symbolizer:\n  host: \"127.0.0.1:0\"\n  memory_limit: 1GiB\noutput:\n  trovex:\n    hosts: [\"" +
                               server->Url() + "\"]\n";
  pid_t pid = fork();
  if (pid == 0) {
    int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, 1);
    dup2(fd, 2);
    execl(FRAME_SYMBOLIZER_PATH, FRAME_SYMBOLIZER_PATH, "-c", config.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  uint16_t port = 0;
  for (int i = 0; i < 200 && port == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::string text = ReadFile(log);
    auto at = text.find("Service listening on 127.0.0.1:");
    if (at != std::string::npos) port = static_cast<uint16_t>(std::stoi(text.substr(at + 31)));
  }
  if (port == 0) {
    state.SkipWithError("frame-symbolizer did not start");
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const uint64_t idle = StatusKiB(pid, "VmRSS:");
  std::string head = "POST /api/symbols-returnpads HTTP/1.1\r\nHost: x\r\nConnection: close\r\nFileID: " + kFile.Base64() +
                     "\r\nAuthorization: APIKey k\r\nFilePart: 0\r\nContent-Length: " + std::to_string(part.size()) + "\r\n\r\n";
  std::string reply;
  for (auto _ : state) {
    int fd = Connect(port);
    (void)send(fd, head.data(), head.size(), MSG_NOSIGNAL);
    for (size_t sent = 0; sent < part.size();) {
      ssize_t n = send(fd, part.data() + sent, part.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
    reply.clear();
    char buf[4096];
    for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) > 0;) reply.append(buf, static_cast<size_t>(n));
    close(fd);
  }
  const uint64_t peak = StatusKiB(pid, "VmHWM:");
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
  std::system(("rm -rf " + dir).c_str());
  if (reply.rfind("HTTP/1.1 200", 0) != 0) {
    state.SkipWithError(("upload failed: " + reply.substr(0, 300)).c_str());
    return;
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(part.size()));
  state.counters["idle_MiB"] = static_cast<double>(idle) / 1024;
  state.counters["peak_MiB"] = static_cast<double>(peak) / 1024;
  state.counters["peak_over_idle_per_part"] = static_cast<double>(peak - idle) * 1024 / static_cast<double>(part.size());
}
BENCHMARK(BM_ReturnPadsUpload)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace
