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
#include <poll.h>
#include <sys/resource.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <new>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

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

// frame-symbolizer with the configuration file, its log in `log`; -1 when it did not start.
pid_t StartService(const std::string& config, const std::string& log, uint16_t& port) {
  pid_t pid = fork();
  if (pid == 0) {
    int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, 1);
    dup2(fd, 2);
    execl(FRAME_SYMBOLIZER_PATH, FRAME_SYMBOLIZER_PATH, "-c", config.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  port = 0;
  for (int i = 0; i < 200 && port == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::string text = ReadFile(log);
    auto at = text.find("Service listening on 127.0.0.1:");
    if (at != std::string::npos) port = static_cast<uint16_t>(std::stoi(text.substr(at + 31)));
  }
  if (port == 0) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return -1;
  }
  return pid;
}

// frame-symbolizer writing to url within the memory limit given, its files in dir (made here).
pid_t StartServiceWriting(const std::string& dir, const std::string& url, const std::string& limit, uint16_t& port) {
  mkdir(dir.c_str(), 0700);
  const std::string config = dir + "/config.yml";
  std::ofstream(config) << "frame-symbolizer:\n  host: \"127.0.0.1:0\"\n  memory_limit: " + limit +
                               "\noutput:\n  trovex:\n    hosts: [\"" + url + "\"]\n";
  return StartService(config, dir + "/log", port);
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
  uint16_t port = 0;
  const pid_t pid = StartServiceWriting(dir, server->Url(), "1GiB", port);
  if (pid < 0) {
    state.SkipWithError("frame-symbolizer did not start");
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


// BM_HostileLoad: the upload server under hostile and heavy clients, on loopback, bounded in count and time
// (at most about 90 s): a frame-symbolizer process with a 256 MiB memory limit writes to a test
// database that answers every write after 300 ms; meanwhile 3,000 idle connections are held open
// (reopened when the server cuts them), 30 clients upload a range file each in parallel, three
// more upload a small file whose string table is all empty strings, and a prober asks
// /health/ready every 50 ms. Reported: the process's peak and after-load resident memory against
// the limit plus a margin of 64 MiB (code, libraries, thread stacks), the prober's failures and
// slowest answer, and the uploads' outcomes.
using Clock = std::chrono::steady_clock;

constexpr uint64_t kLimitMiB = 256, kMarginMiB = 64;

int LoadConnect(uint16_t port, int timeoutSeconds) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  timeval tv{timeoutSeconds, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// One request on a fresh connection; the reply, empty on failure.
std::string LoadExchange(uint16_t port, const std::string& request, int timeoutSeconds) {
  int fd = LoadConnect(port, timeoutSeconds);
  if (fd < 0) return {};
  for (size_t sent = 0; sent < request.size();) {
    ssize_t n = send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  std::string reply;
  char buf[4096];
  for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) > 0;) reply.append(buf, static_cast<size_t>(n));
  close(fd);
  return reply;
}

// Ranges with names that do not compress away, `count` of them in one executable.
std::string LoadRangesFile(int count, uint64_t seed) {
  std::mt19937_64 random(seed);
  symbols::testsupport::SymbfileWriter w;
  w.Header();
  for (int i = 0; i < count; ++i) {
    ::symbfile::RangeV1 range;
    range.set_setelfva(0x400000 + 0x40 * uint64_t(i));
    range.set_length(0x40);
    range.set_funcstr("fn_" + std::to_string(random()));
    range.set_filestr("src/m" + std::to_string(random() % 1000) + ".c");
    range.mutable_linetable()->add_offset(0);
    range.mutable_linetable()->add_linenumber(static_cast<uint32_t>(random() % 5000));
    w.Range(range);
  }
  return w.Compressed();
}

// A string table of empty strings as large as a record may be: a few kilobytes compressed.
std::string LoadEmptyStringsFile() {
  std::string table;
  table.reserve(64u << 20);
  while (table.size() + 2 <= (64u << 20)) table.append("\x0a\x00", 2);
  symbols::testsupport::SymbfileWriter w;
  w.Header().Record(4, table);
  return w.Compressed(19);
}

std::string LoadUpload(const symbols::FileID& file, const std::string& body) {
  return "POST /api/symbols-ranges HTTP/1.1\r\nHost: x\r\nConnection: close\r\nFileID: " + file.Base64() +
         "\r\nAuthorization: APIKey k\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

void BM_HostileLoad(benchmark::State& state) {
  rlimit files{};
  getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;
  setrlimit(RLIMIT_NOFILE, &files);
  if (files.rlim_cur < 8192) {
    state.SkipWithError("needs 8192 descriptors");
    return;
  }
  trovex::testserver::Options options;
  options.recordRequests = false;
  auto server = trovex::testserver::Server::Start(options);
  server->SetAlias("profiling-symbols-private", "profiling-symbols-private");
  server->InjectFault(trovex::testserver::Fault::Delay(std::chrono::milliseconds(300), -1).On("POST"));
  const std::string dir = "/tmp/bench-hostile-" + std::to_string(getpid());
  mkdir(dir.c_str(), 0700);
  const std::string config = dir + "/config.yml", log = dir + "/log";
  std::ofstream(config) << "frame-symbolizer:\n  host: \"127.0.0.1:0\"\n  memory_limit: " << kLimitMiB
                        << "MiB\noutput:\n  trovex:\n    hosts: [\"" << server->Url() << "\"]\n";
  const std::string upload = LoadRangesFile(9000, 1);
  const std::string hostile = LoadEmptyStringsFile();

  for (auto _ : state) {
    uint16_t port = 0;
    const pid_t pid = StartService(config, log, port);
    if (pid < 0) {
      state.SkipWithError("frame-symbolizer did not start");
      break;
    }
    const uint64_t idleKiB = StatusKiB(pid, "VmRSS:");
    const auto deadline = Clock::now() + std::chrono::seconds(90);
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> peakKiB{0}, probes{0}, probeFailures{0}, slowestProbeMs{0}, heldSum{0}, heldSamples{0};

    std::thread sampler([&] {
      while (!stop) {
        const uint64_t rss = StatusKiB(pid, "VmRSS:");
        uint64_t seen = peakKiB;
        while (rss > seen && !peakKiB.compare_exchange_weak(seen, rss)) {
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
    std::thread prober([&] {
      const std::string ask = "GET /health/ready HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
      while (!stop) {
        const auto start = Clock::now();
        const std::string reply = LoadExchange(port, ask, 2);
        const auto ms = uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
        ++probes;
        if (reply.rfind("HTTP/1.1 200", 0) != 0) ++probeFailures;
        if (ms > slowestProbeMs) slowestProbeMs = ms;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    });
    std::thread idler([&] {
      std::vector<pollfd> idle;
      while (!stop) {
        while (idle.size() < 3000 && !stop) {
          int fd = LoadConnect(port, 1);
          if (fd < 0) break;
          idle.push_back({fd, POLLIN, 0});
        }
        heldSum += idle.size();
        ++heldSamples;
        poll(idle.data(), idle.size(), 200);
        // What the server cut is opened again.
        std::erase_if(idle, [](const pollfd& p) {
          if (p.revents == 0) return false;
          close(p.fd);
          return true;
        });
      }
      for (const auto& p : idle) close(p.fd);
    });

    std::this_thread::sleep_for(std::chrono::seconds(1));  // the idle connections are in place
    std::atomic<int> uploadsOk{0}, uploadsFailed{0}, hostileRefused{0};
    std::vector<std::thread> clients;
    for (int c = 0; c < 30; ++c) {
      clients.emplace_back([&, c] {
        for (int i = 0; i < 1 && Clock::now() < deadline; ++i) {
          const symbols::FileID file{uint64_t(c + 1), uint64_t(i + 1)};
          const std::string reply = LoadExchange(port, LoadUpload(file, upload), 80);
          (reply.rfind("HTTP/1.1 200", 0) == 0 ? uploadsOk : uploadsFailed)++;
        }
      });
    }
    for (int c = 0; c < 3; ++c) {
      clients.emplace_back([&, c] {
        const std::string reply = LoadExchange(port, LoadUpload(symbols::FileID{99, uint64_t(c)}, hostile), 80);
        if (reply.rfind("HTTP/1.1 400", 0) == 0) ++hostileRefused;
      });
    }
    for (auto& t : clients) t.join();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const uint64_t afterKiB = StatusKiB(pid, "VmRSS:");
    stop = true;
    sampler.join();
    prober.join();
    idler.join();
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);

    state.counters["limit_MiB"] = double(kLimitMiB);
    state.counters["margin_MiB"] = double(kMarginMiB);
    state.counters["idle_rss_MiB"] = double(idleKiB) / 1024;
    state.counters["peak_rss_MiB"] = double(peakKiB.load()) / 1024;
    state.counters["after_rss_MiB"] = double(afterKiB) / 1024;
    state.counters["within_limit_and_margin"] = peakKiB.load() <= (kLimitMiB + kMarginMiB) * 1024 ? 1 : 0;
    state.counters["health_probes"] = double(probes.load());
    state.counters["health_failures"] = double(probeFailures.load());
    state.counters["health_slowest_ms"] = double(slowestProbeMs.load());
    state.counters["idle_held_avg"] = heldSamples ? double(heldSum.load()) / double(heldSamples.load()) : 0;
    state.counters["uploads_ok"] = double(uploadsOk.load());
    state.counters["uploads_failed"] = double(uploadsFailed.load());
    state.counters["upload_body_KB"] = double(upload.size()) / 1000;
    state.counters["hostile_body_KB"] = double(hostile.size()) / 1000;
    state.counters["hostile_refused"] = double(hostileRefused.load());
  }
  std::system(("rm -rf " + dir).c_str());
}
BENCHMARK(BM_HostileLoad)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

// BM_UploadsRss: 10,000 range uploads one after the other, each writing one range of its own file,
// to a frame-symbolizer process on loopback; the database's searches for stored ranges answer
// "none" at once, so that its own growth does not set the pace. "growth_per_upload_bytes" is the
// process's resident memory after the last upload over that after the first 1,000 (warm-up:
// arenas, caches and pools reach their size), divided by the 9,000 uploads between.
void BM_UploadsRss(benchmark::State& state) {
  constexpr int kUploads = 10000, kWarmUp = 1000;
  trovex::testserver::Options options;
  options.recordRequests = false;
  auto server = trovex::testserver::Server::Start(options);
  for (const char* alias : {"profiling-symbols-private"}) server->SetAlias(alias, alias);
  server->InjectFault(trovex::testserver::Fault::Status(200, -1, R"({"took":1,"timed_out":false,"hits":{"hits":[]}})")
                          .On("POST", "/profiling-symbols-"));
  const std::string dir = "/tmp/bench-uploads-rss-" + std::to_string(getpid());
  uint16_t port = 0;
  const pid_t pid = StartServiceWriting(dir, server->Url(), "256MiB", port);
  if (pid < 0) {
    state.SkipWithError("frame-symbolizer did not start");
    return;
  }
  const std::string body = LoadRangesFile(1, 7);
  uint64_t warm = 0, failed = 0;
  std::string reply;
  for (auto _ : state) {
    for (int i = 0; i < kUploads; ++i) {
      const symbols::FileID file{0x5151000000000000ULL + uint64_t(i), 0x6262};
      reply = LoadExchange(port, LoadUpload(file, body), 30);
      failed += reply.rfind("HTTP/1.1 200", 0) != 0;
      if (i + 1 == kWarmUp) warm = StatusKiB(pid, "VmRSS:");
    }
  }
  const uint64_t last = StatusKiB(pid, "VmRSS:");
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
  std::system(("rm -rf " + dir).c_str());
  if (failed) {
    state.SkipWithError((std::to_string(failed) + " uploads failed; the last reply: " + reply.substr(0, 300)).c_str());
    return;
  }
  state.SetItemsProcessed(kUploads);
  state.counters["rss_after_warmup_MiB"] = static_cast<double>(warm) / 1024;
  state.counters["rss_after_last_MiB"] = static_cast<double>(last) / 1024;
  state.counters["growth_per_upload_bytes"] =
      (static_cast<double>(last) - static_cast<double>(warm)) * 1024 / (kUploads - kWarmUp);
}
BENCHMARK(BM_UploadsRss)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace

