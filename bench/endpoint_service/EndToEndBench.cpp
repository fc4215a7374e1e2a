// Events per second from the kernel to the output file through the whole service, started as a
// user starts it (beside the fake management agent and the local artifact server, with the
// default configuration and 100 realistic behaviour rules as its rule artifact), under a paced
// exec-heavy or file-heavy workload: each step asks for one rate for one second and counts the
// workload's documents that reach the output. The same file steps first run against a Plexon
// queue alone, opened as the service's watcher opens it and drained by one reader, before the
// service starts: the road's reference in the same run. Needs root; runs in a private mount
// namespace with a tmpfs install root.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../endpoint_rules/RuleMix.h"
#include "PlexonWatcher.h"
#include "plexon.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kOutput = "/opt/Norvane/Zivededi/output/documents.ndjson";
constexpr const char* kFiles = "/opt/bench-files";
constexpr const char* kLog = "/opt/bench-service.log";
constexpr const char* kArtifacts = "/opt/bench-artifacts";
constexpr const char* kUnits = "/opt/bench-units.json";
constexpr int kRealisticRules = 100;
// Two writers of file steps top out near 30,000 file events a second on a loaded host, four near
// 60,000; the Plexon queue alone takes more than that.
constexpr int kFileWorkers = 6;
// File steps, three events each: 4,000 to 120,000 file events per second.
constexpr int64_t kFewestFileSteps = 1333, kMostFileSteps = 40000;

std::string ReadFrom(const char* path, std::streamoff offset) {
  std::ifstream in(path, std::ios::binary);
  in.seekg(offset);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A private mount namespace with a tmpfs install root and a tmpfs for the workload's files, made
// once for the whole program; the empty text, or what failed.
const std::string& PrivateRoot() {
  static const std::string error = []() -> std::string {
    if (geteuid() != 0) return "needs root";
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("norvane-bench", "/opt", "tmpfs", 0, "mode=0755") != 0 ||
        system("mkdir -p /opt/Norvane/Zivededi/output /opt/bench-files") != 0 ||
        mount("norvane-bench-files", kFiles, "tmpfs", 0, "mode=0700") != 0)
      return std::string("no private tmpfs install root: ") + strerror(errno);
    return "";
  }();
  return error;
}

// The local run's artifacts with the realistic rule mix in place of its one demonstration rule.
std::string WriteArtifacts() {
  std::error_code failed;
  std::filesystem::create_directories(kArtifacts, failed);
  for (const auto& entry : std::filesystem::directory_iterator(NORVANE_RUN_ARTIFACTS, failed))
    std::filesystem::copy_file(entry.path(), std::filesystem::path(kArtifacts) / entry.path().filename(),
                               std::filesystem::copy_options::overwrite_existing, failed);
  std::ofstream rules(std::string(kArtifacts) + "/production-rules-linux-v1.json", std::ios::trunc);
  rules << RuleMix::Artifact(RuleMix::RealisticRules(kRealisticRules));
  if (failed || !rules.flush()) return "no artifacts folder: " + failed.message();
  return "";
}

// A loopback port free at the time of asking, for the artifact server: a make run or another
// benchmark may hold the one the units name.
int FreePort() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  int port = -1;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
    port = ntohs(address.sin_port);
  close(fd);
  return port;
}

// The units with the artifact server's address moved to `port`.
std::string WriteUnits(int port) {
  std::string units = ReadFrom(NORVANE_RUN_UNITS, 0);
  const std::string named = "127.0.0.1:8220", moved = "127.0.0.1:" + std::to_string(port);
  for (size_t at = 0; (at = units.find(named, at)) != std::string::npos; at += moved.size())
    units.replace(at, named.size(), moved);
  std::ofstream out(kUnits, std::ios::trunc);
  out << units;
  if (units.empty() || !out.flush()) return "no units copy";
  return "";
}

// The service and its agent, started once for every benchmark of the program.
class Service {
 public:
  static Service& Get() {
    static Service service;
    return service;
  }
  const std::string& Error() const { return error_; }
  Clock::time_point Started() const { return started_; }

  // The artifact server runs the agent, which runs the service.
  pid_t ServicePid() const {
    pid_t service = agent_;
    for (int level = 0; level < 2 && service > 0; ++level) {
      std::ifstream children("/proc/" + std::to_string(service) + "/task/" +
                             std::to_string(service) + "/children");
      service = -1;
      children >> service;
    }
    return service;
  }

  // A line of the service's /proc status in kB ("VmRSS", "RssAnon", ...), as megabytes.
  double StatusMegabytes(const std::string& field) const {
    std::ifstream status("/proc/" + std::to_string(ServicePid()) + "/status");
    for (std::string line; std::getline(status, line);) {
      if (line.compare(0, field.size() + 1, field + ":") == 0)
        return std::strtod(line.c_str() + field.size() + 1, nullptr) / 1024.0;
    }
    return 0;
  }

  ~Service() {
    if (agent_ <= 0) return;
    if (const pid_t service = ServicePid(); service > 0) kill(service, SIGTERM);
    waitpid(agent_, nullptr, 0);
  }

 private:
  Service() {
    error_ = PrivateRoot();
    if (!error_.empty()) return;
    error_ = WriteArtifacts();
    if (!error_.empty()) return;
    const int port = FreePort();
    if (port <= 0) {
      error_ = "no free loopback port";
      return;
    }
    error_ = WriteUnits(port);
    if (!error_.empty()) return;
    const std::string portText = std::to_string(port);
    started_ = Clock::now();
    agent_ = fork();
    if (agent_ == 0) {
      const int fd = open(kLog, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
      if (fd < 0 || dup2(fd, 1) < 0 || dup2(fd, 2) < 0) _exit(126);
      setenv("NORVANE_ENDPOINT_NO_ISOLATION", "1", 1);
      // A CPU-limit group of its own: a service of make run or of a test may run beside it.
      setenv("NORVANE_ENDPOINT_CGROUP", ("norvane-bench-" + std::to_string(getpid())).c_str(), 1);
      execl(NORVANE_ARTIFACT_SERVER_BINARY, "artifact-server", "--port", portText.c_str(), "--artifacts",
            kArtifacts, "--key-out", "/opt/norvane-run/manifest-key.pem", "--",
            NORVANE_FAKE_AGENT_BINARY, "--bootstrap", "/opt/Norvane/Agent/.nvaci.sock", "--sign",
            kUnits, NORVANE_ENDPOINT_BINARY, "run", "--log", "stdout",
            static_cast<char*>(nullptr));
      _exit(127);
    }
    const auto end = Clock::now() + std::chrono::seconds(60);
    while (ReadFrom(kLog, 0).find("Successfully applied policy") == std::string::npos) {
      if (Clock::now() > end) {
        error_ = "the service did not apply its configuration";
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }

  pid_t agent_ = -1;
  Clock::time_point started_;
  std::string error_;
};

// The running totals the service logs for each stage that can lose events ("<stage>: N dropped
// in total"); the last line of each stage holds its total so far.
struct StageDrops {
  uint64_t ring = 0, eventQueue = 0, documentLog = 0;
};

StageDrops ReadStageDrops() {
  StageDrops drops;
  const std::string log = ReadFrom(kLog, 0);
  const struct {
    const char* stage;
    uint64_t StageDrops::*total;
  } stages[] = {{"Event ring: ", &StageDrops::ring},
                {"Event queue: ", &StageDrops::eventQueue},
                {"Document log queue: ", &StageDrops::documentLog}};
  for (const auto& stage : stages) {
    size_t at = 0;
    while ((at = log.find(stage.stage, at)) != std::string::npos) {
      at += std::strlen(stage.stage);
      const uint64_t total = std::strtoull(log.c_str() + at, nullptr, 10);
      if (total > drops.*stage.total) drops.*stage.total = total;
    }
  }
  return drops;
}

// Runs `count` steps spread evenly over one second by `workers` children; each step is an exec
// of /bin/true or a create, rename and unlink in the private tmpfs, named by the tag and its index.
void RunPaced(const std::string& tag, int count, bool files, int workers) {
  const auto start = Clock::now();
  std::vector<pid_t> children;
  for (int w = 0; w < workers; ++w) {
    const pid_t child = fork();
    if (child != 0) {
      children.push_back(child);
      continue;
    }
    for (int i = w; i < count; i += workers) {
      std::this_thread::sleep_until(start + std::chrono::microseconds(1000000LL * i / count));
      const std::string name = tag + "-" + std::to_string(i);
      if (files) {
        const std::string created = std::string(kFiles) + "/" + name + ".c";
        const std::string renamed = std::string(kFiles) + "/" + name + ".r";
        const int fd = open(created.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
        if (fd >= 0) close(fd);
        rename(created.c_str(), renamed.c_str());
        unlink(renamed.c_str());
        continue;
      }
      const pid_t p = fork();
      if (p == 0) {
        execl("/bin/true", "/bin/true", name.c_str(), static_cast<char*>(nullptr));
        _exit(1);
      }
      waitpid(p, nullptr, 0);
    }
    _exit(0);
  }
  // Not wait(): the agent is a child too.
  for (pid_t child : children) waitpid(child, nullptr, 0);
}

// Follows the output from where the last look ended; counts the workload's documents: exec
// steps by distinct index, file documents one by one.
class OutputCounter {
 public:
  OutputCounter() {
    struct stat info {};
    if (stat(kOutput, &info) == 0) offset_ = info.st_size;
  }
  void Look(const std::string& tag, bool files) {
    std::string text = ReadFrom(kOutput, offset_);
    const size_t complete = text.rfind('\n');
    if (complete == std::string::npos) return;
    text.resize(complete + 1);
    offset_ += static_cast<std::streamoff>(text.size());
    const std::string marker = files ? std::string(kFiles) + "/" + tag + "-"
                                     : "\"/bin/true\",\"" + tag + "-";
    size_t at = 0;
    while ((at = text.find(marker, at)) != std::string::npos) {
      at += marker.size();
      if (files) {
        ++fileDocuments_;
        // A rename names both paths in one document.
        const size_t line = text.find('\n', at);
        const size_t again = text.find(marker, at);
        if (again != std::string::npos && again < line) at = line;
        continue;
      }
      execs_.insert(std::strtol(text.c_str() + at, nullptr, 10));
    }
  }
  size_t Found(bool files) const { return files ? fileDocuments_ : execs_.size(); }

 private:
  std::streamoff offset_ = 0;
  std::set<long> execs_;
  size_t fileDocuments_ = 0;
};

// Until `wanted` arrived, or nothing new came for three seconds (the service's flush time-out is
// one); the time of the last arrival.
template <class Count>
Clock::time_point AwaitArrivals(size_t wanted, Count count) {
  auto last = Clock::now();
  size_t seen = 0;
  while (seen < wanted && Clock::now() - last < std::chrono::seconds(3)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (const size_t now = count(); now != seen) {
      seen = now;
      last = Clock::now();
    }
  }
  return last;
}

void RunEndToEnd(benchmark::State& state, bool files) {
  Service& service = Service::Get();
  if (!service.Error().empty()) {
    state.SkipWithError(service.Error().c_str());
    return;
  }
  const int rate = static_cast<int>(state.range(0));
  const size_t perStep = files ? 3 : 1;
  size_t wanted = 0, found = 0;
  double workloadSeconds = 0, lagSeconds = 0;
  const StageDrops before = ReadStageDrops();
  static int round = 0;
  for (auto _ : state) {
    const std::string tag = "e2ebench" + std::to_string(getpid()) + "r" + std::to_string(++round);
    OutputCounter counter;
    const auto start = Clock::now();
    RunPaced(tag, rate, files, files ? kFileWorkers : 8);
    const auto done = Clock::now();
    workloadSeconds += std::chrono::duration<double>(done - start).count();
    const auto last = AwaitArrivals(perStep * rate, [&] {
      counter.Look(tag, files);
      return counter.Found(files);
    });
    lagSeconds += std::chrono::duration<double>(last - done).count();
    wanted += perStep * static_cast<size_t>(rate);
    found += counter.Found(files);
  }
  state.counters["asked_per_s"] = static_cast<double>(perStep * static_cast<size_t>(rate));
  state.counters["workload_per_s"] =
      static_cast<double>(wanted) / (workloadSeconds > 0 ? workloadSeconds : 1);
  // From the workload's end to its last document in the output.
  state.counters["lag_ms"] = 1000 * lagSeconds / static_cast<double>(state.iterations());
  state.counters["missing"] = static_cast<double>(wanted) - static_cast<double>(found);
  state.counters["service_rss_mb"] = service.StatusMegabytes("VmRSS");
  // A stage reports within a second or so of its last loss; the step's quiet end covers that.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  const StageDrops after = ReadStageDrops();
  // Service-wide: other processes' events lost in the same window count too.
  state.counters["lost_ring"] = static_cast<double>(after.ring - before.ring);
  state.counters["lost_event_queue"] = static_cast<double>(after.eventQueue - before.eventQueue);
  state.counters["lost_document_log"] =
      static_cast<double>(after.documentLog - before.documentLog);
}

// A Plexon queue with the attributes of the service's Plexon watcher, drained by one thread that
// counts the events naming the workload's files (a rename once): the road's first stage alone.
class PlexonReader {
 public:
  explicit PlexonReader(std::string marker) : marker_(std::move(marker)) {
    plexon_queue_attr attr;
    PlexonWatcher::QueueAttributes(
        CaptureFlags::kProcess | CaptureFlags::kFile | CaptureFlags::kNetwork, attr);
    open_ = plexon_queue_open(&queue_, &attr) == 0;
    if (open_) reader_ = std::thread([this] { Drain(); });
  }
  ~PlexonReader() {
    Stop();
    if (open_) plexon_queue_close(&queue_);
  }
  bool Open() const { return open_; }
  size_t Found() const { return found_.load(std::memory_order_relaxed); }
  // Ends the reader (the library is not shared between threads) and gives the queue's losses.
  uint64_t StopAndCountLost() {
    Stop();
    plexon_queue_stats stats{};
    if (open_) plexon_queue_get_stats(&queue_, &stats);
    return stats.lost;
  }

 private:
  bool Names(const char* path) const {
    return path != nullptr && std::strncmp(path, marker_.c_str(), marker_.size()) == 0;
  }
  void Drain() {
    while (!stop_.load(std::memory_order_relaxed)) {
      const plexon_event* event = plexon_queue_get_event1(&queue_);
      if (event == nullptr) {
        plexon_queue_block(&queue_);
        continue;
      }
      if (event->file != nullptr && (Names(event->file->path) || Names(event->file->old_path)))
        found_.fetch_add(1, std::memory_order_relaxed);
    }
  }
  void Stop() {
    stop_.store(true);
    if (reader_.joinable()) reader_.join();
  }

  const std::string marker_;
  plexon_queue queue_;
  bool open_ = false;
  std::atomic<bool> stop_{false};
  std::atomic<size_t> found_{0};
  std::thread reader_;
};

// Steps of at most a tenth of the rate, so the highest rate without loss is read to 10 %.
void GeometricSteps(benchmark::internal::Benchmark* bench, int64_t low, int64_t high) {
  for (int64_t rate = low; rate <= high; rate += std::max<int64_t>(1, rate / 10)) bench->Arg(rate);
}

// The file steps of BM_EndToEndFiles against the Plexon queue alone, before the service starts
// (so the two never share the host's cores); a fresh queue per step.
void BM_PlexonAloneFiles(benchmark::State& state) {
  if (const std::string& error = PrivateRoot(); !error.empty())
    return state.SkipWithError(error.c_str());
  const int rate = static_cast<int>(state.range(0));
  constexpr size_t kPerStep = 3;
  size_t wanted = 0, found = 0;
  uint64_t lost = 0;
  double workloadSeconds = 0, lagSeconds = 0;
  static int round = 0;
  for (auto _ : state) {
    const std::string tag = "plexonbench" + std::to_string(getpid()) + "r" + std::to_string(++round);
    PlexonReader reader(std::string(kFiles) + "/" + tag + "-");
    if (!reader.Open()) return state.SkipWithError("no Plexon queue");
    const auto start = Clock::now();
    RunPaced(tag, rate, true, kFileWorkers);
    const auto done = Clock::now();
    workloadSeconds += std::chrono::duration<double>(done - start).count();
    const auto last = AwaitArrivals(kPerStep * rate, [&] { return reader.Found(); });
    lagSeconds += std::chrono::duration<double>(last - done).count();
    lost += reader.StopAndCountLost();
    wanted += kPerStep * static_cast<size_t>(rate);
    found += reader.Found();
  }
  state.counters["asked_per_s"] = static_cast<double>(kPerStep * static_cast<size_t>(rate));
  state.counters["workload_per_s"] =
      static_cast<double>(wanted) / (workloadSeconds > 0 ? workloadSeconds : 1);
  state.counters["lag_ms"] = 1000 * lagSeconds / static_cast<double>(state.iterations());
  state.counters["missing"] = static_cast<double>(wanted) - static_cast<double>(found);
  // Host-wide, as the service's ring count.
  state.counters["lost_ring"] = static_cast<double>(lost);
}
BENCHMARK(BM_PlexonAloneFiles)
    ->Apply([](benchmark::internal::Benchmark* bench) {
      GeometricSteps(bench, kFewestFileSteps, kMostFileSteps);
    })
    ->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The service's footprint a minute after its start with the policy applied, before any load.
void BM_ServiceResidentAfterStart(benchmark::State& state) {
  Service& service = Service::Get();
  if (!service.Error().empty()) return state.SkipWithError(service.Error().c_str());
  for (auto _ : state) std::this_thread::sleep_until(service.Started() + std::chrono::seconds(60));
  state.counters["rss_mb"] = service.StatusMegabytes("VmRSS");
  state.counters["rss_anon_mb"] = service.StatusMegabytes("RssAnon");
}
BENCHMARK(BM_ServiceResidentAfterStart)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_EndToEndExecs(benchmark::State& state) { RunEndToEnd(state, false); }

BENCHMARK(BM_EndToEndExecs)
    ->Apply([](benchmark::internal::Benchmark* bench) { GeometricSteps(bench, 250, 4000); })
    ->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_EndToEndFiles(benchmark::State& state) { RunEndToEnd(state, true); }
// The steps of BM_PlexonAloneFiles.
BENCHMARK(BM_EndToEndFiles)
    ->Apply([](benchmark::internal::Benchmark* bench) {
      GeometricSteps(bench, kFewestFileSteps, kMostFileSteps);
    })
    ->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
