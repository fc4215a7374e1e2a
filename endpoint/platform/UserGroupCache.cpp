#include "UserGroupCache.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <string_view>
#include <unordered_map>

#include "Environment.h"
#include "HostPaths.h"
#include "Log.h"
#include "Mutex.h"

thread_local bool UserGroupCache::skipSystemLookups = false;

namespace {

constexpr size_t kMinimumBuffer = 16384;
// An entry is read at most this many times, the buffer doubling after each ERANGE.
constexpr int kMaxReads = 5;

// The published snapshot. The lock is held only to copy or swap the pointer, as the library's
// atomic shared pointer does inside; that one hides its lock from ThreadSanitizer.
class Published {
 public:
  std::shared_ptr<const UserGroupCache> Load() {
    ScopedLock hold(lock_);
    return pointer_;
  }
  void Store(std::shared_ptr<const UserGroupCache> snapshot) {
    {
      ScopedLock hold(lock_);
      pointer_.swap(snapshot);
    }
    // The previous snapshot goes here, outside the lock, unless a reader still holds it.
  }

 private:
  PlainMutex lock_;
  std::shared_ptr<const UserGroupCache> pointer_;
};

Published current;

// Serialises refresh passes: the system enumeration keeps one position per process.
PlainMutex refreshLock;
bool sourcesDecided = false;
std::optional<std::string> chosenPasswd;
std::optional<std::string> chosenGroup;
std::atomic<UserGroupCache::PodCheck> podCheck{Environment::IsInKubernetes};

size_t InitialBufferSize(int sysconfName) {
  long suggested = sysconf(sysconfName);
  if (suggested < static_cast<long>(kMinimumBuffer)) return kMinimumBuffer;
  return static_cast<size_t>(suggested);
}

// After an entry that does not fit even the largest buffer the file stands at that entry's
// start; stepping over its line keeps every entry after it.
bool SkipLine(FILE* file) {
  int c;
  while ((c = getc(file)) != EOF) {
    if (c == '\n') return true;
  }
  return false;
}

template <typename Entry>
using FileReader = int (*)(FILE*, Entry*, char*, size_t, Entry**);
template <typename Entry>
using SystemReader = int (*)(Entry*, char*, size_t, Entry**);

// Reads every entry of the file, or of the system enumeration without one, into onEntry.
template <typename Entry, typename OnEntry>
void ReadEntries(FILE* file, FileReader<Entry> fromFile, SystemReader<Entry> fromSystem,
                 int sysconfName, const char* what, OnEntry onEntry) {
  std::vector<char> buffer(InitialBufferSize(sysconfName));
  const size_t largest = buffer.size() << (kMaxReads - 1);
  for (;;) {
    Entry entry;
    Entry* result = nullptr;
    int error;
    for (;;) {
      result = nullptr;
      error = file != nullptr ? fromFile(file, &entry, buffer.data(), buffer.size(), &result)
                              : fromSystem(&entry, buffer.data(), buffer.size(), &result);
      if (error != ERANGE || buffer.size() >= largest) break;
      buffer.resize(buffer.size() * 2);
    }
    if (error == 0 && result != nullptr) {
      onEntry(*result);
      continue;
    }
    if (error == ERANGE) {
      NV_LOG(LogWarning, "Skipping a %s entry larger than %zu bytes", what, largest);
      if (file != nullptr && SkipLine(file)) continue;
      NV_TRACE_CLEANUP(StatusCode::TooBig);
      return;
    }
    // The normal end of an enumeration as well as a read failure.
    NV_TRACE_CLEANUP(StatusCode::NotFound);
    return;
  }
}

FILE* OpenSource(const std::optional<std::string>& source, bool& failed) {
  failed = false;
  if (!source) return nullptr;
  FILE* file = fopen(source->c_str(), "re");
  if (file == nullptr) {
    failed = true;
    NV_TRACE_CLEANUP(StatusCode::InvalidFile);
  }
  return file;
}

void ReadUsers(UserGroupCache& snapshot) {
  bool failed;
  FILE* file = OpenSource(snapshot.passwdSource, failed);
  if (failed) return;
  ReadEntries<passwd>(file, fgetpwent_r, getpwent_r, _SC_GETPW_R_SIZE_MAX, "passwd",
                      [&](const passwd& entry) {
                        uint32_t uid = entry.pw_uid;
                        snapshot.users[uid] = entry.pw_name != nullptr ? entry.pw_name : "";
                        if (entry.pw_dir != nullptr) snapshot.homes[uid] = entry.pw_dir;
                        if (entry.pw_gecos != nullptr) snapshot.fullNames[uid] = entry.pw_gecos;
                        if (entry.pw_shell != nullptr) snapshot.shells[uid] = entry.pw_shell;
                        snapshot.primaryGroups[uid] = entry.pw_gid;
                      });
  if (file != nullptr) {
    fclose(file);
  } else {
    endpwent();
  }
}

void ReadGroups(UserGroupCache& snapshot) {
  bool failed;
  FILE* file = OpenSource(snapshot.groupSource, failed);
  if (failed) return;
  // A member name belongs to the lowest uid that carries it.
  std::unordered_map<std::string_view, uint32_t> uidByName;
  uidByName.reserve(snapshot.users.size());
  for (const auto& [uid, name] : snapshot.users) uidByName.emplace(name, uid);

  ReadEntries<group>(file, fgetgrent_r, getgrent_r, _SC_GETGR_R_SIZE_MAX, "group",
                     [&](const group& entry) {
                       uint32_t gid = entry.gr_gid;
                       snapshot.groups[gid] = entry.gr_name != nullptr ? entry.gr_name : "";
                       if (entry.gr_mem == nullptr) return;
                       for (char** member = entry.gr_mem; *member != nullptr; ++member) {
                         auto found = uidByName.find(*member);
                         if (found == uidByName.end()) continue;
                         std::set<uint32_t>& set = snapshot.memberships[found->second];
                         // A user at the cap gains nothing more; the members after it still do.
                         if (set.size() >= UserGroupCache::kMaxMemberships) continue;
                         set.insert(gid);
                       }
                     });
  if (file != nullptr) {
    fclose(file);
  } else {
    endgrent();
  }
}

template <typename Entry>
using IdLookup = int (*)(uint32_t, Entry*, char*, size_t, Entry**);

template <typename Entry>
StatusCode LookupName(uint32_t id, IdLookup<Entry> lookup, int sysconfName, char* Entry::*field,
                      std::string& name) {
  std::vector<char> buffer(InitialBufferSize(sysconfName));
  for (int call = 1;; ++call) {
    Entry entry;
    Entry* result = nullptr;
    int error = lookup(id, &entry, buffer.data(), buffer.size(), &result);
    if (error == 0 && result != nullptr) {
      name = result->*field != nullptr ? result->*field : "";
      return StatusCode::Success;
    }
    if (error != ERANGE || call == kMaxReads) break;
    buffer.resize(buffer.size() * 2);
  }
  NV_TRACE_CLEANUP(StatusCode::NotFound);
  return StatusCode::NotFound;
}

StatusCode FromSnapshotOrSystem(const std::map<uint32_t, std::string> UserGroupCache::*names,
                                StatusCode (*lookup)(uint32_t, std::string&),
                                const std::shared_ptr<const UserGroupCache>& snapshot, uint32_t id,
                                std::string& name) {
  if (snapshot) {
    const auto& map = (*snapshot).*names;
    auto found = map.find(id);
    if (found != map.end()) {
      name = found->second;
      return StatusCode::Success;
    }
  }
  if (UserGroupCache::skipSystemLookups) {
    NV_TRACE_CLEANUP(StatusCode::NotFound);
    return StatusCode::NotFound;
  }
  return lookup(id, name);
}

}  // namespace

void UserGroupCache::Refresh() {
  ScopedLock hold(refreshLock);
  if (!sourcesDecided) {
    if (podCheck.load()()) {
      chosenPasswd = HostPaths::Get("/mnt/host/etc/passwd");
      chosenGroup = HostPaths::Get("/mnt/host/etc/group");
    }
    sourcesDecided = true;
  }
  auto snapshot = std::make_shared<UserGroupCache>();
  snapshot->passwdSource = chosenPasswd;
  snapshot->groupSource = chosenGroup;
  ReadUsers(*snapshot);
  ReadGroups(*snapshot);
  current.Store(std::move(snapshot));
}

std::shared_ptr<const UserGroupCache> UserGroupCache::Current() { return current.Load(); }

StatusCode UserGroupCache::TakeSnapshot(std::shared_ptr<const UserGroupCache>& snapshot) {
  snapshot = current.Load();
  if (snapshot) return StatusCode::Success;
  if (skipSystemLookups) {
    NV_TRACE_CLEANUP(StatusCode::NotFound);
    return StatusCode::NotFound;
  }
  Refresh();
  snapshot = current.Load();
  if (snapshot) return StatusCode::Success;
  NV_TRACE_CLEANUP(StatusCode::NotFound);
  return StatusCode::NotFound;
}

StatusCode UserGroupCache::GetUserName(uint32_t uid, std::string& name) {
  std::shared_ptr<const UserGroupCache> snapshot;
  if (TakeSnapshot(snapshot) != StatusCode::Success && skipSystemLookups) {
    return StatusCode::NotFound;
  }
  return FromSnapshotOrSystem(&UserGroupCache::users, LookupUserName, snapshot, uid, name);
}

StatusCode UserGroupCache::GetGroupName(uint32_t gid, std::string& name) {
  std::shared_ptr<const UserGroupCache> snapshot;
  if (TakeSnapshot(snapshot) != StatusCode::Success && skipSystemLookups) {
    return StatusCode::NotFound;
  }
  return FromSnapshotOrSystem(&UserGroupCache::groups, LookupGroupName, snapshot, gid, name);
}

StatusCode UserGroupCache::LookupUserName(uint32_t uid, std::string& name) {
  return LookupName<passwd>(uid, getpwuid_r, _SC_GETPW_R_SIZE_MAX, &passwd::pw_name, name);
}

StatusCode UserGroupCache::LookupGroupName(uint32_t gid, std::string& name) {
  return LookupName<group>(gid, getgrgid_r, _SC_GETGR_R_SIZE_MAX, &group::gr_name, name);
}

StatusCode UserGroupCache::GetUserGroups(uint32_t uid, std::map<uint32_t, std::string>& groups) {
  std::shared_ptr<const UserGroupCache> snapshot;
  StatusCode status = TakeSnapshot(snapshot);
  if (status != StatusCode::Success) return status;
  auto set = snapshot->memberships.find(uid);
  if (set == snapshot->memberships.end()) {
    NV_TRACE_CLEANUP(StatusCode::NotFound);
    return StatusCode::NotFound;
  }
  std::map<uint32_t, std::string> found;
  for (uint32_t gid : set->second) {
    auto name = snapshot->groups.find(gid);
    if (name == snapshot->groups.end()) {
      NV_TRACE_CLEANUP(StatusCode::UnexpectedFailure);
      return StatusCode::UnexpectedFailure;
    }
    found.emplace_hint(found.end(), gid, name->second);
  }
  groups = std::move(found);
  return StatusCode::Success;
}

namespace {

std::shared_ptr<const UserGroupCache> SnapshotForListing() {
  auto snapshot = current.Load();
  if (!snapshot) {
    UserGroupCache::Refresh();
    snapshot = current.Load();
  }
  if (!snapshot) NV_TRACE_CLEANUP(StatusCode::NotFound);
  return snapshot;
}

template <typename Value>
Value ValueOr(const std::map<uint32_t, Value>& map, uint32_t id, Value otherwise) {
  auto found = map.find(id);
  return found != map.end() ? found->second : otherwise;
}

}  // namespace

void UserGroupCache::GetUsers(std::vector<UserEntry>& list) {
  auto snapshot = SnapshotForListing();
  if (!snapshot) return;
  list.reserve(list.size() + snapshot->users.size());
  for (const auto& [uid, name] : snapshot->users) {
    UserEntry entry;
    entry.uid = uid;
    entry.name = name;
    entry.home = ValueOr(snapshot->homes, uid, std::string());
    entry.fullName = ValueOr(snapshot->fullNames, uid, std::string());
    entry.shell = ValueOr(snapshot->shells, uid, std::string());
    auto primary = snapshot->primaryGroups.find(uid);
    if (primary != snapshot->primaryGroups.end()) entry.primaryGid = primary->second;
    list.push_back(std::move(entry));
  }
}

void UserGroupCache::GetGroups(std::vector<GroupEntry>& list) {
  auto snapshot = SnapshotForListing();
  if (!snapshot) return;
  list.reserve(list.size() + snapshot->groups.size());
  for (const auto& [gid, name] : snapshot->groups) list.push_back(GroupEntry{gid, name});
}

void UserGroupCache::SetPodCheck(PodCheck check) {
  podCheck.store(check != nullptr ? check : Environment::IsInKubernetes);
}

void UserGroupCache::ResetForTesting() {
  ScopedLock hold(refreshLock);
  sourcesDecided = false;
  chosenPasswd.reset();
  chosenGroup.reset();
  current.Store(nullptr);
}
