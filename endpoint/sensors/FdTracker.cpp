#include "FdTracker.h"

#include <cstring>
#include <utility>
#include <vector>

#include "DescriptorCaches.h"
#include "EventSources.h"
#include "Log.h"
#include "TraceStatus.h"

namespace {

// Replaces every `from` by `to`, rescanning at the place of each replacement.
void FdCollapseAll(std::string& text, const char* from, const char* to) {
  const size_t fromLength = strlen(from);
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at)) {
    text.replace(at, fromLength, to);
  }
}

// The dot, dot-dot and slash rules on a path text.
void FdNormalise(std::string& text) {
  if (text.size() > 2 && text.compare(text.size() - 2, 2, "/.") == 0) text += '/';
  FdCollapseAll(text, "/./", "/");
  FdCollapseAll(text, "//", "/");
  if (text.size() > 3 && text.compare(text.size() - 3, 3, "/..") == 0) text += '/';
  for (size_t at = text.find("/../"); at != std::string::npos; at = text.find("/../", at)) {
    if (at == 0) {
      text.erase(0, 3);
      continue;
    }
    const size_t previous = text.rfind('/', at - 1);
    if (previous == std::string::npos) {
      text.erase(at, 3);
    } else {
      text.erase(previous, at + 3 - previous);
      at = previous;
    }
  }
}

DescriptorCaches& FdCaches() { return EventSources::Instance().descriptors; }

std::string FdEntry(DescriptorCaches::DescriptorCache& table, int32_t key) {
  std::string value;
  table.Get(key, value);
  return value;
}

// The process's table without creating one. Caller holds the tracker lock.
std::shared_ptr<DescriptorCaches::DescriptorCache> FdExistingTable(int32_t pid) {
  std::shared_ptr<DescriptorCaches::DescriptorCache> table;
  FdCaches().table.Get(pid, table);
  return table;
}

}  // namespace

namespace FdTracker {

std::string JoinPath(const std::string& root, const std::string& dir, const std::string& path) {
  if (path.empty()) {
    NV_TRACE_CLEANUP(StatusCode::UnexpectedFailure);
    return std::string();
  }
  std::string text;
  if (path[0] == '/') {
    text = root + path;
  } else {
    text = dir;
    if (text.empty() || text.back() != '/') text += '/';
    text += path;
  }
  // Within the root prefix, ".." stops at the prefix: the rest is normalised on its own.
  size_t kept = 0;
  if (!root.empty() && text.compare(0, root.size(), root) == 0 &&
      (text.size() == root.size() || text[root.size()] == '/')) {
    kept = root.size();
  }
  std::string rest = text.substr(kept);
  FdNormalise(rest);
  text.resize(kept);
  text += rest;
  if (text.size() > kMaxJoinedPath) {
    const size_t searchEnd = text.back() == '/' ? text.size() - 2 : text.size() - 1;
    const size_t slash = text.rfind('/', searchEnd);
    std::string cut = slash == std::string::npos ? std::string() : "." + text.substr(slash);
    text = cut.empty() || cut.size() > kMaxJoinedPath ? std::string(".") : cut;
  }
  if (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

void TrackPath(int32_t pid, int32_t fd, int32_t dirFd, const std::string& path, bool ignoreRoot) {
  if (path.empty()) {
    NV_TRACE_CLEANUP(StatusCode::InvalidParameter);
    return;
  }
  DescriptorCaches& caches = FdCaches();
  ScopedLock hold(caches.mutex);
  const auto table = caches.CacheOf(pid);
  const std::string root = ignoreRoot ? std::string() : FdEntry(*table, DescriptorCaches::kRootDirectory);
  std::string dir = FdEntry(*table, dirFd);
  if (dir.empty() && dirFd == DescriptorCaches::kWorkingDirectory) dir = ".";
  DescriptorCaches::StoreEntry(*table, fd, JoinPath(root, dir, path));
}

std::string ResolvePath(int32_t pid, int32_t dirFd, const std::string& path) {
  DescriptorCaches& caches = FdCaches();
  if (!path.empty()) {
    ScopedLock hold(caches.mutex);
    const auto table = caches.CacheOf(pid);
    return JoinPath(FdEntry(*table, DescriptorCaches::kRootDirectory), FdEntry(*table, dirFd), path);
  }
  if (dirFd < 0 && dirFd != DescriptorCaches::kWorkingDirectory &&
      dirFd != DescriptorCaches::kRootDirectory) {
    NV_LOG(LogError,
           "%s:%u Attempting to track a nonsense file path (empty path, not at root, not in "
           "current directory, negative file descriptor)",
           __FILE__, __LINE__);
    return std::string();
  }
  ScopedLock hold(caches.mutex);
  const auto table = FdExistingTable(pid);
  return table ? FdEntry(*table, dirFd) : std::string();
}

std::string GetPath(int32_t pid, int32_t fd) { return ResolvePath(pid, fd, std::string()); }

void DuplicateFd(int32_t pid, int32_t oldFd, int32_t newFd) {
  DescriptorCaches& caches = FdCaches();
  ScopedLock hold(caches.mutex);
  const auto table = caches.CacheOf(pid);
  DescriptorCaches::StoreEntry(*table, newFd, FdEntry(*table, oldFd));
}

void ApplyPivotRoot(int32_t pid, const std::string& newRoot, bool ignoreRoot) {
  if (newRoot.empty()) {
    NV_TRACE_CLEANUP(StatusCode::InvalidParameter);
    return;
  }
  if (ignoreRoot) return;
  DescriptorCaches& caches = FdCaches();
  ScopedLock hold(caches.mutex);
  const auto table = caches.CacheOf(pid);
  DescriptorCaches::StoreEntry(
      *table, DescriptorCaches::kRootDirectory,
      newRoot == "." ? FdEntry(*table, DescriptorCaches::kWorkingDirectory) : newRoot);
  const std::string root = FdEntry(*table, DescriptorCaches::kRootDirectory);
  uint64_t generation = 0;
  caches.mountNamespaces.Get(pid, generation);
  for (const int32_t other : caches.mountNamespaces.Keys()) {
    uint64_t otherGeneration = 0;
    if (!caches.mountNamespaces.Get(other, otherGeneration) || otherGeneration != generation) continue;
    if (const auto otherTable = FdExistingTable(other)) {
      DescriptorCaches::StoreEntry(*otherTable, DescriptorCaches::kRootDirectory, root);
    }
  }
}

void StartMountNamespace(int32_t pid) {
  DescriptorCaches& caches = FdCaches();
  ScopedLock hold(caches.mutex);
  caches.mountNamespaces.Put(pid, ++caches.mountNamespaceCounter);
}

void InheritOnFork(int32_t parent, int32_t child) {
  DescriptorCaches& caches = FdCaches();
  ScopedLock hold(caches.mutex);
  const auto copy = DescriptorCaches::DescriptorCache::Create(DescriptorCaches::kDescriptorCapacity,
                                                              "BpfWatcher");
  std::vector<std::pair<int32_t, std::string>> entries;
  caches.CacheOf(parent)->ForEach(
      [&entries](int32_t key, const std::string& value) { entries.emplace_back(key, value); });
  // Least recent first, so the copy keeps the parent's order of eviction.
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) copy->Put(it->first, it->second);
  caches.table.Put(child, copy);
  uint64_t generation = 0;
  if (!caches.mountNamespaces.Get(parent, generation)) caches.mountNamespaces.Put(parent, 0);
  caches.mountNamespaces.Put(child, generation);
}

void DropOnExit(int32_t pid) {
  DescriptorCaches& caches = FdCaches();
  ScopedLock hold(caches.mutex);
  caches.table.Erase(pid);
  caches.mountNamespaces.Erase(pid);
}

void PruneDead(const std::unordered_set<int32_t>& live) {
  DescriptorCaches& caches = FdCaches();
  ScopedLock hold(caches.mutex);
  for (const int32_t pid : caches.table.Keys()) {
    if (live.count(pid) == 0) caches.table.Erase(pid);
  }
  for (const int32_t pid : caches.mountNamespaces.Keys()) {
    if (live.count(pid) == 0) caches.mountNamespaces.Erase(pid);
  }
}

}  // namespace FdTracker
