#pragma once

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

#include "StatusCode.h"

class Buffer;

// Readers of a process's procfs files. Each fills a record or appends to a vector the caller
// owns; records are filled as far as the parse got, so use one only after a 0 result.
namespace ProcFile {

struct StatInfo {
  uint64_t pid = 0;
  std::string comm;
  char state = 0;
  uint64_t ppid = 0;
  uint64_t pgrp = 0;
  uint64_t session = 0;
  uint64_t tty_nr = 0;
  uint64_t utime = 0;
  uint64_t stime = 0;
  uint64_t num_threads = 0;
  uint64_t starttime = 0;
  uint64_t vsize = 0;
  uint64_t rss = 0;
};

struct StatusInfo {
  char state = 0;
  uint32_t tgid = 0;
  uint32_t pid = 0;
  uint32_t ppid = 0;
  uint32_t realUid = 0;
  uint32_t effectiveUid = 0;
  uint32_t realGid = 0;
  uint32_t effectiveGid = 0;
  std::vector<uint32_t> groups;
  uint64_t permittedCapabilities = 0;
  uint64_t effectiveCapabilities = 0;
};

// Sizes in bytes, in the order of the statm file.
struct StatmInfo {
  uint64_t size = 0;
  uint64_t resident = 0;
  uint64_t shared = 0;
  uint64_t text = 0;
  uint64_t lib = 0;
  uint64_t data = 0;
  uint64_t dt = 0;
};

enum RegionPermission : uint32_t {
  RegionReadable = 1,
  RegionWritable = 2,
  RegionExecutable = 4,
  RegionShared = 8,
};

struct MemoryRegion {
  uint64_t start = 0;
  uint32_t permissions = 0;
  uint64_t size = 0;
  uint64_t rss = 0;
  uint64_t privateDirty = 0;
  uint64_t sharedDirty = 0;
  uint64_t inode = 0;
  std::string vmFlags;
  std::string path;
};

struct CgroupEntry {
  uint32_t hierarchyId = 0;
  std::string controllers;
  std::string path;
};

StatusCode ParseStat(const char* path, StatInfo& info);
StatusCode ParseStatus(const char* path, StatusInfo& info);
StatusCode ParseStatm(const char* path, StatmInfo& info);
StatusCode ReadSmaps(int32_t pid, std::vector<MemoryRegion>& regions);
StatusCode ParseSmaps(std::istream& stream, std::vector<MemoryRegion>& regions);

// The wanted entries of /proc/<pid>/environ. The caller holds the lock of the list of names
// to collect while this runs.
StatusCode ReadEnviron(uint32_t pid, const std::vector<std::string>& wanted,
                       std::vector<std::string>& entries);
// Clears the output and collects the entries of the wanted names, unless no name is wanted.
StatusCode ParseEnviron(const void* block, size_t size, const std::vector<std::string>& wanted,
                        std::vector<std::string>& entries);

// Nanoseconds since 1970 at which the host booted.
StatusCode GetBootTime(uint64_t& bootTime);

// The entries of a cgroup membership file; content ends with a zero byte. Lines that do not
// parse are logged and skipped.
StatusCode ParseCgroupLines(const Buffer& content, std::vector<CgroupEntry>& entries);
StatusCode ReadCgroups(const char* path, std::vector<CgroupEntry>& entries);

// The pod and container ids in the process's unified or "pids" cgroup path; NotFound when the
// path names no Kubernetes pod.
StatusCode GetKubernetesPodId(int32_t pid, std::string& podId, std::string& containerId);

}  // namespace ProcFile
