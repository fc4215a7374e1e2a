#include "SystemLib.h"

#include <mntent.h>
#include <sys/stat.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <set>
#include <string_view>
#include <thread>
#include <unordered_set>

#include "HostPaths.h"
#include "Log.h"

namespace SystemLib {

namespace {

constexpr std::chrono::milliseconds kDefaultPatience{5000};

struct FiguresSettings {
  std::mutex mutex;
  StatvfsFunction reader = ::statvfs;
  std::chrono::milliseconds patience = kDefaultPatience;
  // Mount points whose figures call has not come back; later reads pass them over instead of
  // leaving one more thread behind.
  std::set<std::string> stuck;
};

FiguresSettings& Settings() {
  static FiguresSettings* settings = new FiguresSettings();
  return *settings;
}

// The figures of a whole list, taken on a worker thread so that a file system that never
// answers costs the caller one wait of the patience, not the whole read.
struct FiguresJob {
  std::mutex mutex;
  std::condition_variable finished;
  std::vector<std::string> paths;
  std::vector<struct statvfs> figures;
  std::vector<char> valid;
  StatvfsFunction reader = nullptr;
  uint64_t generation = 0;
  size_t current = 0;
  size_t progress = 0;
  bool done = false;
};

void RunFigures(std::shared_ptr<FiguresJob> job, uint64_t generation, size_t start) {
  for (size_t i = start; i < job->paths.size(); ++i) {
    std::string path;
    {
      std::lock_guard<std::mutex> lock(job->mutex);
      if (job->generation != generation) return;
      job->current = i;
      path = job->paths[i];
    }
    struct statvfs figures = {};
    bool ok = job->reader(path.c_str(), &figures) == 0;
    std::lock_guard<std::mutex> lock(job->mutex);
    if (job->generation != generation) {
      // Abandoned while waiting: the caller has moved on, the mount point may be asked again.
      std::lock_guard<std::mutex> stuckLock(Settings().mutex);
      Settings().stuck.erase(path);
      return;
    }
    job->figures[i] = figures;
    job->valid[i] = ok;
    ++job->progress;
  }
  std::lock_guard<std::mutex> lock(job->mutex);
  if (job->generation != generation) return;
  job->done = true;
  job->finished.notify_all();
}

void ReadFigures(std::vector<MountEntry>& list, size_t first) {
  auto job = std::make_shared<FiguresJob>();
  std::chrono::milliseconds patience;
  std::vector<size_t> wanted;
  {
    std::lock_guard<std::mutex> lock(Settings().mutex);
    job->reader = Settings().reader;
    patience = Settings().patience;
    for (size_t i = first; i < list.size(); ++i)
      if (Settings().stuck.count(list[i].mountPoint) == 0) wanted.push_back(i);
  }
  if (wanted.empty()) return;
  for (size_t i : wanted) job->paths.push_back(list[i].mountPoint);
  job->figures.resize(wanted.size());
  job->valid.resize(wanted.size());

  std::unique_lock<std::mutex> lock(job->mutex);
  size_t start = 0;
  while (start < job->paths.size()) {
    const uint64_t generation = ++job->generation;
    job->current = start;
    std::thread(RunFigures, job, generation, start).detach();
    size_t seen = job->progress;
    bool hung = false;
    while (!job->finished.wait_for(lock, patience, [&] { return job->done; })) {
      if (job->progress == seen) {
        hung = true;
        break;
      }
      seen = job->progress;
    }
    if (!hung) break;
    const size_t index = job->current;
    NV_LOG(LogWarning, "File system at %s does not answer, its figures are left out",
           job->paths[index].c_str());
    {
      std::lock_guard<std::mutex> stuckLock(Settings().mutex);
      Settings().stuck.insert(job->paths[index]);
    }
    // The hung worker sees a new generation when it wakes and writes nothing.
    ++job->generation;
    start = index + 1;
  }
  ++job->generation;
  for (size_t k = 0; k < wanted.size(); ++k) {
    if (!job->valid[k]) continue;
    const struct statvfs& figures = job->figures[k];
    MountEntry& entry = list[wanted[k]];
    entry.freeBytes = figures.f_frsize * figures.f_bfree;
    entry.availableBytes = figures.f_frsize * figures.f_bavail;
    entry.totalBytes = figures.f_frsize * figures.f_blocks;
    entry.blockSize = figures.f_bsize;
    entry.freeBlocks = figures.f_bfree;
    entry.availableBlocks = figures.f_bavail;
    entry.totalBlocks = figures.f_blocks;
    entry.freeInodes = figures.f_ffree;
    entry.totalInodes = figures.f_files;
    entry.availableInodes = figures.f_favail;
    entry.fragmentSize = figures.f_frsize;
    entry.fileSystemId = figures.f_fsid;
  }
}

std::string EntryKey(std::string_view mountPoint, std::string_view type, std::string_view device) {
  std::string key;
  key.reserve(mountPoint.size() + type.size() + device.size() + 2);
  key.append(mountPoint).push_back('\0');
  key.append(type).push_back('\0');
  key.append(device);
  return key;
}

}  // namespace

void SetFiguresReader(StatvfsFunction reader, std::chrono::milliseconds patience) {
  std::lock_guard<std::mutex> lock(Settings().mutex);
  Settings().reader = reader;
  Settings().patience = patience;
}

void ResetFiguresReader() {
  std::lock_guard<std::mutex> lock(Settings().mutex);
  Settings().reader = ::statvfs;
  Settings().patience = kDefaultPatience;
  Settings().stuck.clear();
}

StatusCode ReadMountFile(const std::string& path, bool withFigures, std::vector<MountEntry>& list) {
  const size_t sizeOnEntry = list.size();
  struct stat info;
  if (stat(path.c_str(), &info) != 0) {
    NV_TRACE_CLEANUP(StatusCode::NotFound);
    return StatusCode::NotFound;
  }
  std::vector<char> line(0x3000, 0);
  FILE* table = setmntent(path.c_str(), "r");
  if (table == nullptr) {
    NV_LOG(LogDebug, "Opening %s failed (%d)", path.c_str(), errno);
    NV_TRACE_CLEANUP(StatusCode::ExternalFailure);
    return StatusCode::ExternalFailure;
  }
  // Duplicates are judged against the whole list, also the entries from before this call.
  std::unordered_set<std::string> seen;
  for (const MountEntry& entry : list) seen.insert(EntryKey(entry.mountPoint, entry.type, entry.device));

  StatusCode status = StatusCode::Success;
  struct mntent entry;
  while (true) {
    errno = 0;
    if (getmntent_r(table, &entry, line.data(), static_cast<int>(line.size())) == nullptr) break;
    auto text = [](const char* value) { return std::string_view(value ? value : ""); };
    if (!seen.insert(EntryKey(text(entry.mnt_dir), text(entry.mnt_type), text(entry.mnt_fsname)))
             .second)
      continue;
    std::string_view type = text(entry.mnt_type);
    if (type == "autofs" || type == "autofs4") continue;
    MountEntry record;
    record.mountPoint = text(entry.mnt_dir);
    record.options = text(entry.mnt_opts);
    record.device = text(entry.mnt_fsname);
    record.type = type;
    list.push_back(std::move(record));
  }
  if (ferror(table)) {
    NV_LOG(LogDebug, "Reading %s failed (%d)", path.c_str(), errno);
    status = StatusCode::IoError;
  }
  endmntent(table);
  if (status != StatusCode::Success) {
    list.resize(sizeOnEntry);
    NV_TRACE_CLEANUP(status);
    return status;
  }
  if (withFigures) ReadFigures(list, sizeOnEntry);
  return StatusCode::Success;
}

StatusCode GetMountPoints(std::vector<MountEntry>& list) {
  if (ReadMountFile(HostPaths::Get("/etc/mtab"), true, list) == StatusCode::Success)
    return StatusCode::Success;
  StatusCode status = ReadMountFile(HostPaths::Get("/proc/mounts"), true, list);
  if (status != StatusCode::Success) NV_TRACE_SET(status);
  return status;
}

}  // namespace SystemLib
