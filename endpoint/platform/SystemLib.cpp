#include "SystemLib.h"

#include <dirent.h>
#include <mntent.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <set>
#include <string_view>
#include <thread>
#include <unordered_set>

#include "Buffer.h"
#include "DirectoryWalker.h"
#include "File.h"
#include "GenericUtils.h"
#include "HostPaths.h"
#include "KeptHostId.h"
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
  for (const MountEntry& entry : list)
    seen.insert(EntryKey(entry.mountPoint, entry.type, entry.device));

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

StatusCode FindDeviceLink(const std::string& directory, const struct stat& device,
                          std::string& name) {
  struct stat info;
  if (directory.empty() || stat(directory.c_str(), &info) != 0) {
    NV_TRACE_CLEANUP(StatusCode::InvalidParameter);
    return StatusCode::InvalidParameter;
  }
  DIR* stream = opendir(directory.c_str());
  if (stream == nullptr) {
    SystemStatus::Set(errno);
    NV_TRACE_SYSTEM(StatusCode::OpenFileFailed);
    return StatusCode::OpenFileFailed;
  }
  alignas(dirent) char entryBuffer[PlatformDir::kEntryBufferSize];
  dirent* entry = nullptr;
  StatusCode status = StatusCode::NotFound;
  while (PlatformDir::ReadEntry(stream, entryBuffer, &entry) == 0 && entry != nullptr) {
    std::string_view entryName = entry->d_name;
    if (entryName == "." || entryName == "..") continue;
    std::string path = directory + "/" + std::string(entryName);
    if (stat(path.c_str(), &info) != 0) continue;
    if (info.st_ino == device.st_ino) {
      name = entryName;
      status = StatusCode::Success;
      break;
    }
  }
  closedir(stream);
  if (status != StatusCode::Success) NV_TRACE_CLEANUP(status);
  return status;
}

namespace {

StatusCode RootDeviceLink(std::string& text) {
  struct stat root;
  if (stat(HostPaths::Get("/").c_str(), &root) != 0) {
    NV_LOG(LogError, "Failed to stat root [%s]", "/");
    NV_TRACE_CLEANUP(StatusCode::StatFailed);
    return StatusCode::StatFailed;
  }
  char block[64];
  snprintf(block, sizeof(block), "/sys/dev/block/%u:%u", major(root.st_dev), minor(root.st_dev));
  std::string blockPath = HostPaths::Get(block);
  struct stat info;
  if (lstat(blockPath.c_str(), &info) != 0) {
    NV_TRACE_CLEANUP(StatusCode::InvalidState);
    return StatusCode::InvalidState;
  }
  std::vector<char> target(4096);
  ssize_t length = readlink(blockPath.c_str(), target.data(), target.size());
  if (length < 0 || static_cast<size_t>(length) >= target.size()) {
    SystemStatus::Set(length < 0 ? errno : ENAMETOOLONG);
    NV_TRACE_SYSTEM(StatusCode::ExternalFailure);
    return StatusCode::ExternalFailure;
  }
  std::filesystem::path kernelName;
  StatusCode status = GenericUtils::GetFileName(std::string(target.data(), length), kernelName);
  if (status != StatusCode::Success) {
    NV_TRACE_CLEANUP(status);
    return status;
  }
  std::string devicePath = HostPaths::Get("/dev/" + kernelName.string());
  if (stat(devicePath.c_str(), &info) != 0) {
    NV_LOG(LogError, "Failed to stat device [%s]", devicePath.c_str());
    NV_TRACE_CLEANUP(StatusCode::StatFailed);
    return StatusCode::StatFailed;
  }
  std::string name;
  status = FindDeviceLink(HostPaths::Get("/dev/disk/by-uuid"), info, name);
  if (status != StatusCode::Success) {
    status = FindDeviceLink(HostPaths::Get("/dev/disk/by-partuuid"), info, name);
  }
  if (status != StatusCode::Success) {
    NV_TRACE_CLEANUP(status);
    return status;
  }
  // The name feeds host-bound keys: it stays out of the log.
  NV_LOG(LogDebug, "Using unique install string from the root device link");
  text = std::move(name);
  return StatusCode::Success;
}

StatusCode MachineId(std::string& text) {
  Buffer content;
  StatusCode status = File::ReadFileRaw(HostPaths::Get("/etc/machine-id"), content, 0x40000000);
  if (status != StatusCode::Success) {
    NV_TRACE_CLEANUP(status);
    return status;
  }
  if (content.GetSize() == 0) {
    NV_TRACE_CLEANUP(StatusCode::InvalidConfiguration);
    return StatusCode::InvalidConfiguration;
  }
  text.assign(reinterpret_cast<const char*>(content.GetData()), content.GetSize());
  NV_LOG(LogInfo, "Read /etc/machine-id");
  return StatusCode::Success;
}

}  // namespace

StatusCode GetUniqueInstallString(std::string& text) {
  // Only the root entry is wanted: the space figures of every mount would cost a statvfs each.
  std::vector<MountEntry> mounts;
  StatusCode status = ReadMountFile(HostPaths::Get("/etc/mtab"), false, mounts);
  if (status != StatusCode::Success) {
    status = ReadMountFile(HostPaths::Get("/proc/mounts"), false, mounts);
  }
  if (status != StatusCode::Success) {
    NV_TRACE_CLEANUP(status);
    return status;
  }
  for (const MountEntry& entry : mounts) {
    if (entry.mountPoint != "/" || entry.device.empty()) continue;
    if (entry.device.find("overlay") != std::string::npos) {
      NV_LOG(LogInfo, "Detected overlay fs");
      text = entry.options;
      return StatusCode::Success;
    }
    struct stat device;
    if (entry.device[0] != '/' || stat(HostPaths::Get(entry.device).c_str(), &device) != 0) {
      continue;
    }
    std::string name;
    if (FindDeviceLink(HostPaths::Get("/dev/disk/by-uuid"), device, name) == StatusCode::Success &&
        !name.empty()) {
      text = std::move(name);
      return StatusCode::Success;
    }
  }
  if (RootDeviceLink(text) == StatusCode::Success) return StatusCode::Success;
  status = MachineId(text);
  if (status == StatusCode::Success) return status;
  std::string kept;
  if (KeptHostId::Get(kept) == StatusCode::Success) {
    text = std::move(kept);
    return StatusCode::Success;
  }
  NV_TRACE_CLEANUP(status);
  return status;
}

}  // namespace SystemLib
