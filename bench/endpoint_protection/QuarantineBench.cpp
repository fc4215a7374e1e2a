#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "DocumentOutput.h"
#include "File.h"
#include "FileScoreShared.h"
#include "Hash.h"
#include "HostPaths.h"
#include "PosixQuarantineManager.h"
#include "QuarantineManager.h"
#include "QuarantineMetadata.h"
#include "Value.h"

// Quarantine on a tmpfs of this process's own mount namespace (run as root), against one
// plain 64 KiB read/write copy of the same file; and the enumeration of many entries.
namespace {

class CountingOutput : public Comms::DocumentOutput {
 public:
  StatusCode Enqueue(Value::Map& document, std::string& id) override {
    bool result = false;
    document.GetAtPath("file.Ext.quarantine_result", result);
    std::string path;
    document.GetAtPath("file.Ext.quarantine_path", path);
    std::lock_guard<std::mutex> hold(mutex_);
    ++count_;
    failures_ += result ? 0 : 1;
    lastPath_ = path;
    id = std::to_string(count_);
    changed_.notify_all();
    return StatusCode::Success;
  }
  void WaitFor(size_t count) {
    std::unique_lock<std::mutex> hold(mutex_);
    changed_.wait(hold, [&] { return count_ >= count; });
  }
  size_t Failures() {
    std::lock_guard<std::mutex> hold(mutex_);
    return failures_;
  }
  std::string LastPath() {
    std::lock_guard<std::mutex> hold(mutex_);
    return lastPath_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  size_t count_ = 0;
  size_t failures_ = 0;
  std::string lastPath_;
};

struct BenchVolume {
  std::string volume;
  std::string hostRoot;
  std::shared_ptr<CountingOutput> output = std::make_shared<CountingOutput>();
  size_t sent = 0;
};

void PutBenchFile(const std::string& path, const std::string& content) {
  FILE* out = fopen(path.c_str(), "w");
  if (out == nullptr) abort();
  fwrite(content.data(), 1, content.size(), out);
  fclose(out);
}

BenchVolume& Volume() {
  static BenchVolume* volume = [] {
    auto* v = new BenchVolume;
    char dir[] = "/tmp/quarantine-bench-XXXXXX";
    char root[] = "/tmp/quarantine-bench-host-XXXXXX";
    if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mkdtemp(dir) == nullptr || mkdtemp(root) == nullptr ||
        mount("quarantine-bench", dir, "tmpfs", 0, "size=2g") != 0) {
      perror("private tmpfs (run as root)");
      abort();
    }
    v->volume = dir;
    v->hostRoot = root;
    // The mount goes with the process; its folders are removed here.
    static std::string folders[2] = {dir, root};
    atexit([] {
      for (const std::string& folder : folders) {
        umount2(folder.c_str(), MNT_DETACH);
        std::filesystem::remove_all(folder);
      }
    });
    mkdir((v->hostRoot + "/etc").c_str(), 0755);
    mkdir((v->hostRoot + "/proc").c_str(), 0755);
    PutBenchFile(v->hostRoot + "/etc/machine-id", "5d41402abc4b2a76b9719d911017c592\n");
    const std::string table = std::string("tmpfs ") + dir + " tmpfs rw 0 0\n";
    PutBenchFile(v->hostRoot + "/etc/mtab", table);
    PutBenchFile(v->hostRoot + "/proc/mounts", table);
    HostPaths::SetRoot(v->hostRoot);
    Comms::SetDocumentOutput(v->output);
    if (QuarantineManager::Create() != StatusCode::Success) abort();
    return v;
  }();
  return *volume;
}

void BM_Quarantine(benchmark::State& state) {
  BenchVolume& v = Volume();
  const std::string content(static_cast<size_t>(state.range(0)), 'q');
  const std::string path = v.volume + "/condemned";
  for (auto _ : state) {
    state.PauseTiming();
    // Each iteration quarantines a new file: replacing the entry of the same content is the
    // rare case, and it would time the release of the last entry's pages too.
    const std::string last = v.output->LastPath();
    if (!last.empty()) {
      unlink(last.c_str());
      unlink(QuarantineMetadata::MetadataPath(last).c_str());
    }
    PutBenchFile(path, content);
    struct stat st;
    stat(path.c_str(), &st);
    auto alert = std::make_shared<Value::Map>();
    alert->SetAtPath("file.path", true, path);
    state.ResumeTiming();
    {
      ReadLocked locked(FileScore::ManagerLock());
      QuarantineManager::Published()->QueueAlert(alert, st.st_dev, st.st_ino);
    }
    v.output->WaitFor(++v.sent);
  }
  if (v.output->Failures() != 0) state.SkipWithError("a quarantine failed");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Quarantine)->Arg(4 << 10)->Arg(1 << 20)->Arg(100 << 20)->Unit(benchmark::kMillisecond);

void BM_PlainCopy(benchmark::State& state) {
  BenchVolume& v = Volume();
  const std::string content(static_cast<size_t>(state.range(0)), 'q');
  const std::string source = v.volume + "/plain-source";
  const std::string target = v.volume + "/plain-target";
  PutBenchFile(source, content);
  std::vector<char> block(65536);
  for (auto _ : state) {
    const int in = open(source.c_str(), O_RDONLY | O_CLOEXEC);
    const int out = open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ssize_t got;
    while ((got = read(in, block.data(), block.size())) > 0)
      if (write(out, block.data(), static_cast<size_t>(got)) != got) state.SkipWithError("write");
    close(in);
    close(out);
  }
  unlink(target.c_str());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_PlainCopy)->Arg(4 << 10)->Arg(1 << 20)->Arg(100 << 20)->Unit(benchmark::kMillisecond);

void BM_EnumerateEntries(benchmark::State& state) {
  BenchVolume& v = Volume();
  const std::string folder = v.volume + "/.nquarantine";
  mkdir(folder.c_str(), 0700);
  for (int64_t i = 0; i < state.range(0); ++i) {
    char name[65];
    snprintf(name, sizeof name, "%064lx", static_cast<unsigned long>(i + 1) * 7919u);
    QuarantineRecord record;
    record.quarantinePath = folder + "/" + name;
    PutBenchFile(record.quarantinePath, "x");
    record.alert.SetAtPath("file.path", true, "/home/u/" + std::string(name));
    record.obfuscationVersion = 2;
    if (QuarantineMetadata::Write(record) != StatusCode::Success) abort();
  }
  for (auto _ : state) {
    std::vector<std::shared_ptr<QuarantineRecord>> records;
    ReadLocked locked(FileScore::ManagerLock());
    QuarantineManager& manager = *QuarantineManager::Published();
    ScopedLock held(manager.Lock());
    PosixQuarantineManager::LoadVolumeQuarantine(manager.Finder(), records);
    if (records.size() < static_cast<size_t>(state.range(0))) state.SkipWithError("entries lost");
    benchmark::DoNotOptimize(records);
  }
}
BENCHMARK(BM_EnumerateEntries)->Arg(1000)->Unit(benchmark::kMillisecond);

}  // namespace
