#include "LogStorage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "Dir.h"
#include "File.h"
#include "PlatformTime.h"
#include "StringLib.h"
#include "TraceStatus.h"

namespace {

bool Exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

// The first record gives the store's place in the order and proves the key; loading reads no
// further, so a start costs little whatever the backlog.
StatusCode NoteFirstRecord(const uint8_t*, uint32_t, const uint8_t* id, int32_t* stop,
                           void* store) {
  static_cast<TLogStore*>(store)->NoteFirstId(id);
  *stop = 1;
  return StatusCode::Success;
}

// Tells a callback's own failure apart from a store that could not be walked.
struct Relay {
  RecordCallback callback;
  void* userData;
  StatusCode status = StatusCode::Success;
};

StatusCode RelayRecord(const uint8_t* payload, uint32_t length, const uint8_t* id, int32_t* stop,
                       void* userData) {
  auto* relay = static_cast<Relay*>(userData);
  const StatusCode status = relay->callback(payload, length, id, stop, relay->userData);
  if (status != StatusCode::Success) relay->status = status;
  return status;
}

}  // namespace

bool LogStorage::StoreKey::operator<(const StoreKey& other) const {
  if (firstId != other.firstId) return firstId < other.firstId;
  if (created != other.created) return created < other.created;
  return entry < other.entry;
}

LogStorage::LogStorage() = default;

LogStorage::~LogStorage() { CloseAll(); }

StatusCode LogStorage::ParseNameField(const char* text, size_t length, uint16_t& out) {
  std::string field(text, length);
  size_t zeros = 0;
  while (zeros < field.size() && field[zeros] == '0') ++zeros;
  if (zeros == field.size()) {
    out = 0;
    return StatusCode::Success;
  }
  uint16_t value = 0;
  const StatusCode status = StringLib::ParseUInt16(field.data() + zeros, field.size() - zeros, &value);
  if (status != StatusCode::Success) NV_RETURN_TRACED(status);
  out = value;
  return StatusCode::Success;
}

StatusCode LogStorage::NameTime(const std::string& path, uint32_t& out) {
  const size_t slash = path.rfind('/');
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  StatusCode status = StatusCode::InvalidInput;
  out = 0;
  uint16_t year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (name.size() == 31 && ParseNameField(name.data() + 10, 4, year) == StatusCode::Success &&
      ParseNameField(name.data() + 15, 2, month) == StatusCode::Success &&
      ParseNameField(name.data() + 18, 2, day) == StatusCode::Success &&
      ParseNameField(name.data() + 21, 2, hour) == StatusCode::Success &&
      ParseNameField(name.data() + 23, 2, minute) == StatusCode::Success &&
      ParseNameField(name.data() + 25, 2, second) == StatusCode::Success && year >= 1970 &&
      month <= 12 && day <= 31 && hour <= 23 && minute <= 60 && second <= 61) {
    struct tm fields = {};
    fields.tm_year = year - 1900;
    fields.tm_mon = month - 1;
    fields.tm_mday = day;
    fields.tm_hour = hour;
    fields.tm_min = minute;
    fields.tm_sec = second;
    fields.tm_isdst = 0;
    const time_t seconds = mktime(&fields);
    if (seconds != -1 && seconds >= 0 && static_cast<uint64_t>(seconds) <= UINT32_MAX) {
      out = static_cast<uint32_t>(seconds);
      status = StatusCode::Success;
    }
  }
  NV_LOG(LogInfo, "Calculated outValue %u for filepath %s", out, path.c_str());
  if (status != StatusCode::Success) NV_RETURN_TRACED(status);
  return StatusCode::Success;
}

LogStorage::Verdict LogStorage::Examine(const std::string& path) {
  struct stat info;
  if (stat(path.c_str(), &info) != 0) return errno == ENOENT ? Verdict::Gone : Verdict::Unknown;
  if (!S_ISREG(info.st_mode) || static_cast<uint64_t>(info.st_size) <= StoreFormat::kHeaderSize)
    return Verdict::Invalid;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return errno == ENOENT ? Verdict::Gone : Verdict::Unknown;
  uint8_t header[8];
  ssize_t got;
  while ((got = read(fd, header, sizeof header)) < 0 && errno == EINTR) {
  }
  close(fd);
  if (got != static_cast<ssize_t>(sizeof header)) return Verdict::Unknown;
  if (memcmp(header, StoreFormat::kMagic, sizeof StoreFormat::kMagic) != 0) return Verdict::Invalid;
  const uint32_t version = uint32_t{header[4]} | (uint32_t{header[5]} << 8) |
                           (uint32_t{header[6]} << 16) | (uint32_t{header[7]} << 24);
  if (version > StoreFormat::kVersion) {
    NV_LOG(LogInfo, "Log Store found, but version is incompatible. Deleting %s", path.c_str());
    File::Remove(path);
    return Verdict::Invalid;
  }
  return Verdict::Valid;
}

bool LogStorage::IsValidStore(const std::string& path) { return Examine(path) == Verdict::Valid; }

bool LogStorage::KeepsStore(const std::string& path, Verdict verdict) {
  if (verdict != Verdict::Unknown) {
    unexamined_.erase(path);
    return verdict == Verdict::Valid;
  }
  // Out of descriptors or a failed read says nothing about the contents; the next pass tries again.
  if (unexamined_.insert(path).second)
    NV_LOG(LogInfo, "Could not examine document log store, keeping it: %s", path.c_str());
  return true;
}

void LogStorage::Remove(const std::string& path) {
  const StatusCode status = File::Remove(path);
  if (status != StatusCode::Success && status != StatusCode::NotFound)
    pendingRemovals_.push_back(path);
}

void LogStorage::Enter(const std::shared_ptr<TLogStore>& store, uint32_t created) {
  closed_.emplace(StoreKey{store->FirstId(), created, entries_++}, store);
}

StatusCode LogStorage::CreateStore() {
  if (directory_.empty()) NV_RETURN_TRACED(StatusCode::InvalidState);
  if (!Exists(directory_)) {
    File::CreateDirectory(directory_, 0700);
    if (!Exists(directory_)) NV_RETURN_TRACED(StatusCode::InvalidState);
  }
  timespec now{};
  StatusCode status = PlatformTime::GetRealTime(now);
  if (status != StatusCode::Success) NV_RETURN_TRACED(status);
  time_t seconds = now.tv_sec;
  std::string path;
  for (;;) {
    struct tm local;
    if (!localtime_r(&seconds, &local)) NV_RETURN_SYSTEM(StatusCode::ExternalFailure, errno);
    char name[64];
    snprintf(name, sizeof name, "/documents-%04d-%02d-%02dT%02d%02d%02d.log", local.tm_year + 1900,
             local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    path = directory_ + name;
    if (!Exists(path)) break;
    NV_LOG(LogInfo, "Event log conflict for %s", path.c_str());
    ++seconds;
  }
  auto store = std::make_shared<TLogStore>();
  current_ = store;
  currentOpen_.store(false);
  if ((status = store->Open(path, key_, false)) != StatusCode::Success) NV_RETURN_TRACED(status);
  if (seconds < 0 || static_cast<uint64_t>(seconds) > UINT32_MAX)
    NV_RETURN_TRACED(StatusCode::OutOfRange);
  currentKey_ = static_cast<uint32_t>(seconds);
  currentOpen_.store(true);
  return StatusCode::Success;
}

StatusCode LogStorage::RetireCurrentStore() {
  if (!current_) return StatusCode::Success;
  std::shared_ptr<TLogStore> store = std::move(current_);
  currentOpen_.store(false);
  StatusCode status = store->Close(false);
  if (status != StatusCode::Success) NV_TRACE_CLEANUP(status);
  const StatusCode reopened = store->Open(store->Path(), key_, true);
  if (reopened != StatusCode::Success) NV_TRACE_CLEANUP(reopened);
  Enter(store, currentKey_);
  return status;
}

void LogStorage::GiveUp(const TLogStore* failed) {
  WriteLocked locked(lock_);
  if (current_.get() != failed) return;
  RetireCurrentStore();
  const StatusCode status = CreateStore();
  if (status != StatusCode::Success) NV_TRACE_CLEANUP(status);
}

StatusCode LogStorage::Append(const std::string& id, const void* payload, uint64_t length) {
  if (length == 0) return StatusCode::Success;
  StatusCode status = StatusCode::Success;
  if (!currentOpen_.load()) {
    WriteLocked locked(lock_);
    if (!currentOpen_.load() && (status = CreateStore()) != StatusCode::Success)
      NV_RETURN_TRACED(status);
  }
  for (int attempt = 0; attempt < 2; ++attempt) {
    std::shared_ptr<TLogStore> store;
    {
      ReadLocked locked(lock_);
      if (!currentOpen_.load()) NV_RETURN_TRACED(StatusCode::InvalidState);
      store = current_;
      status = store->Append(id, payload, length);
    }
    if (status == StatusCode::Success || !store->Abandoned()) break;
    GiveUp(store.get());
    if (!currentOpen_.load()) break;
  }
  if (status != StatusCode::Success) NV_RETURN_TRACED(status);
  return StatusCode::Success;
}

void LogStorage::ForEachStore(RecordCallback callback, void* userData, bool resume) {
  ReadLocked locked(lock_);
  if (closed_.empty() && !currentOpen_.load()) {
    NV_LOG(LogDebug, "No saved documents available");
    return;
  }
  std::vector<TLogStore*> stores;
  for (auto& entry : closed_) stores.push_back(entry.second.get());
  if (currentOpen_.load() && current_) stores.push_back(current_.get());
  Relay relay{callback, userData};
  for (TLogStore* store : stores) {
    const StatusCode status = resume ? store->ResumeRecords(RelayRecord, &relay)
                                     : store->ForEachRecord(RelayRecord, &relay);
    if (status == StatusCode::Success) continue;
    if (status == StatusCode::Completed || relay.status != StatusCode::Success) {
      NV_LOG(LogDebug, "Failed to execute callback on all logs");
      return;
    }
    // One unreadable store must not hold back the newer ones.
    NV_LOG(LogDebug, "Skipping %s (%s)", store->Path().c_str(), StatusCode::GetName(status));
  }
}

void LogStorage::ForgetReaders() {
  ReadLocked locked(lock_);
  for (auto& entry : closed_) entry.second->ForgetReader();
  if (current_) current_->ForgetReader();
}

void LogStorage::CloseAll() {
  WriteLocked locked(lock_);
  for (auto& entry : closed_) entry.second->Close(true);
  if (currentOpen_.load() && current_) current_->Close(true);
  current_.reset();
  currentOpen_.store(false);
  closed_.clear();
  unexamined_.clear();
  loaded_ = false;
}

StatusCode LogStorage::LoadExisting(const std::string& directory, const KeyInfo& key) {
  WriteLocked locked(lock_);
  if (loaded_) NV_RETURN_TRACED(StatusCode::InvalidState);
  if (directory.empty()) NV_RETURN_TRACED(StatusCode::InvalidParameter);
  key_ = key;
  directory_ = directory;
  {
    WriteLocked settings(settingsLock_);
    pruneSize_ = 524288000;
  }
  closed_.clear();
  if (!Exists(directory)) {
    NV_LOG(LogInfo, "document log directory doesn't exist (this is ok)");
    return StatusCode::Success;
  }
  std::vector<std::string> files;
  StatusCode status = Dir::List(directory, files, true);
  if (status != StatusCode::Success) NV_RETURN_TRACED(status);
  for (const std::string& path : files) {
    // Only proof that a file is no store of ours removes it; what merely failed to read stays.
    const Verdict verdict = Examine(path);
    if (verdict == Verdict::Gone) continue;
    if (verdict == Verdict::Unknown) {
      NV_LOG(LogInfo, "Could not examine existing store, keeping it: %s", path.c_str());
      continue;
    }
    if (verdict == Verdict::Invalid) {
      NV_LOG(LogInfo, "Invalid document store found, removing: %s", path.c_str());
      Remove(path);
      continue;
    }
    auto store = std::make_shared<TLogStore>();
    if ((status = store->Open(path, key_, true)) != StatusCode::Success) {
      NV_LOG(LogInfo, "Failed to initialize validated LogStore, keeping it: %s", path.c_str());
      continue;
    }
    uint32_t created = 0;
    if (NameTime(path, created) != StatusCode::Success) {
      NV_LOG(LogInfo, "Could not get creation time for existing store, removing: %s", path.c_str());
      store.reset();
      Remove(path);
      continue;
    }
    bool foreign = false;
    status = store->ForEachRecord(NoteFirstRecord, store.get(), &foreign);
    if (status == StatusCode::Completed) status = StatusCode::Success;
    if (status != StatusCode::Success && foreign) {
      NV_LOG(LogInfo, "Could not decrypt existing store, removing: %s", path.c_str());
      store.reset();
      Remove(path);
      continue;
    }
    if (status != StatusCode::Success) NV_TRACE_CLEANUP(status);
    Enter(store, created);
  }
  loaded_ = true;
  return StatusCode::Success;
}

std::vector<std::shared_ptr<TLogStore>> LogStorage::ClosedStores() {
  ReadLocked locked(lock_);
  std::vector<std::shared_ptr<TLogStore>> stores;
  for (auto& entry : closed_) stores.push_back(entry.second);
  return stores;
}

std::shared_ptr<TLogStore> LogStorage::CurrentStore() {
  ReadLocked locked(lock_);
  return currentOpen_.load() ? current_ : nullptr;
}

std::vector<std::string> LogStorage::PendingRemovals() {
  ReadLocked locked(lock_);
  return pendingRemovals_;
}

uint64_t LogStorage::PruneSize() {
  ReadLocked locked(settingsLock_);
  return pruneSize_;
}
