#pragma once

#include <cstdint>
#include <string>
#include <unordered_set>

// Paths behind descriptors, kept per process in the descriptor caches of the event sources,
// with the working directory under -100 and the root prefix under -200, and the mount-namespace
// generations that tell which processes share a root prefix.
namespace FdTracker {

constexpr size_t kMaxJoinedPath = 4096;

// Joins (root prefix, directory path, path text) and normalises "." and ".." components and
// doubled slashes. ".." never climbs above the root prefix. Empty for an empty path text.
std::string JoinPath(const std::string& root, const std::string& dir, const std::string& path);

// Stores under fd the joined path of (dirFd, path); with ignoreRoot, absolute paths get no root
// prefix. A relative path in a process without a known working directory stays relative.
void TrackPath(int32_t pid, int32_t fd, int32_t dirFd, const std::string& path, bool ignoreRoot);

// The joined path of (dirFd, path) without storing it; with an empty path, what dirFd names.
std::string ResolvePath(int32_t pid, int32_t dirFd, const std::string& path);

// What fd (a descriptor, -100 or -200) names; empty when unknown. Creates no table.
std::string GetPath(int32_t pid, int32_t fd);

// Stores the path of oldFd (empty when unknown) under newFd.
void DuplicateFd(int32_t pid, int32_t oldFd, int32_t newFd);

// Sets the root prefix of the process and of every process of its generation ("." makes the
// working directory the root). Nothing with ignoreRoot or an empty text.
void ApplyPivotRoot(int32_t pid, const std::string& newRoot, bool ignoreRoot);

// Gives the process a mount namespace of its own: the next generation.
void StartMountNamespace(int32_t pid);

// The child gets a copy of the parent's table and the parent's generation.
void InheritOnFork(int32_t parent, int32_t child);

void DropOnExit(int32_t pid);
void PruneDead(const std::unordered_set<int32_t>& live);

}  // namespace FdTracker
