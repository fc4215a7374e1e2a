#include "ProcFile.h"

#include <unistd.h>

#include <charconv>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string_view>

#include "Buffer.h"
#include "File.h"
#include "HostPaths.h"
#include "Log.h"
#include "ProcText.h"
#include "Regex.h"
#include "StringTo.h"
#include "TextScan.h"

namespace ProcFile {

namespace {

using TextScan::NextWord;
using TextScan::ParseNextWord;
using TextScan::ParseWord;
using TextScan::SkipWords;
using TextScan::TrimBlanks;

StatusCode Fail(StatusCode status) {
  NV_TRACE_CLEANUP(status);
  return status;
}

}  // namespace

StatusCode ParseStat(const char* path, StatInfo& info) {
  if (path == nullptr) return Fail(StatusCode::InvalidParameter);
  ProcText text;
  if (!text.Read(path)) return Fail(StatusCode::InvalidFile);
  if (text.Text().empty()) {
    NV_LOG(LogDebug, "Error parsing file %s", path);
    return Fail(StatusCode::InvalidFile);
  }
  std::string_view rest = text.FirstLine();
  std::string_view pidText = rest.substr(0, rest.find_first_of(" ("));
  if (!ParseWord(TrimBlanks(pidText), info.pid)) return Fail(StatusCode::InvalidInput);

  size_t open = rest.find('(');
  size_t close = rest.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close <= open) {
    NV_LOG(LogError, "Error parsing comm name in file %s", path);
    return Fail(StatusCode::InvalidFile);
  }
  info.comm.assign(rest.substr(open + 1, close - open - 1));
  rest.remove_prefix(close + 1);

  // Skipped fields are taken as words: tpgid, priority and nice are negative for many
  // processes, and reading them as numbers would lose those processes.
  std::string_view state = NextWord(rest);
  if (state.empty()) return Fail(StatusCode::InvalidInput);
  info.state = state[0];
  if (!ParseNextWord(rest, info.ppid) || !ParseNextWord(rest, info.pgrp) ||
      !ParseNextWord(rest, info.session) || !ParseNextWord(rest, info.tty_nr) ||
      !SkipWords(rest, 6) || !ParseNextWord(rest, info.utime) ||
      !ParseNextWord(rest, info.stime) || !SkipWords(rest, 4) ||
      !ParseNextWord(rest, info.num_threads) || !SkipWords(rest, 1) ||
      !ParseNextWord(rest, info.starttime) || !ParseNextWord(rest, info.vsize) ||
      !ParseNextWord(rest, info.rss))
    return Fail(StatusCode::InvalidInput);
  return StatusCode::Success;
}

StatusCode ParseStatus(const char* path, StatusInfo& info) {
  if (path == nullptr) return Fail(StatusCode::InvalidParameter);
  ProcText text;
  if (!text.Read(path)) {
    NV_LOG(LogError, "Error opening file %s", path);
    return Fail(StatusCode::InvalidFile);
  }
  constexpr int kKeyCount = 9;
  int found = 0;
  std::string_view lines = text.Text();
  while (found < kKeyCount && !lines.empty()) {
    const size_t end = lines.find('\n');
    std::string_view rest = lines.substr(0, end);
    lines.remove_prefix(end == std::string_view::npos ? lines.size() : end + 1);
    std::string_view key = NextWord(rest);
    if (key.empty()) continue;
    bool ok = true;
    if (key == "State:") {
      std::string_view letter = NextWord(rest);
      ok = !letter.empty();
      if (ok) info.state = letter[0];
    } else if (key == "Tgid:") {
      ok = ParseNextWord(rest, info.tgid);
    } else if (key == "Pid:") {
      ok = ParseNextWord(rest, info.pid);
    } else if (key == "PPid:") {
      ok = ParseNextWord(rest, info.ppid);
    } else if (key == "Uid:") {
      ok = ParseNextWord(rest, info.realUid) && ParseNextWord(rest, info.effectiveUid);
    } else if (key == "Gid:") {
      ok = ParseNextWord(rest, info.realGid) && ParseNextWord(rest, info.effectiveGid);
    } else if (key == "Groups:") {
      uint32_t group = 0;
      while (ParseNextWord(rest, group)) info.groups.push_back(group);
    } else if (key == "CapPrm:") {
      ok = ParseNextWord(rest, info.permittedCapabilities, 16);
    } else if (key == "CapEff:") {
      ok = ParseNextWord(rest, info.effectiveCapabilities, 16);
    } else {
      continue;
    }
    if (!ok) return Fail(StatusCode::InvalidInput);
    ++found;
  }
  return StatusCode::Success;
}

StatusCode ParseStatm(const char* path, StatmInfo& info) {
  long pageSize = sysconf(_SC_PAGESIZE);
  if (pageSize <= 0) return Fail(StatusCode::UnexpectedFailure);
  if (path == nullptr) return Fail(StatusCode::InvalidParameter);
  std::ifstream stream(path);
  if (!stream.is_open()) {
    NV_LOG(LogError, "Error opening file %s", path);
    return Fail(StatusCode::InvalidFile);
  }
  std::string line;
  if (!std::getline(stream, line)) {
    NV_LOG(LogDebug, "Error parsing file %s", path);
    return Fail(StatusCode::InvalidFile);
  }
  std::string_view rest(line);
  StatmInfo pages;
  for (uint64_t* field : {&pages.size, &pages.resident, &pages.shared, &pages.text, &pages.lib,
                          &pages.data, &pages.dt})
    if (!ParseNextWord(rest, *field)) return Fail(StatusCode::InvalidInput);
  const uint64_t bytes = static_cast<uint64_t>(pageSize);
  info.size = pages.size * bytes;
  info.resident = pages.resident * bytes;
  info.shared = pages.shared * bytes;
  info.text = pages.text * bytes;
  info.lib = pages.lib * bytes;
  info.data = pages.data * bytes;
  info.dt = pages.dt * bytes;
  return StatusCode::Success;
}

StatusCode ReadSmaps(int32_t pid, std::vector<MemoryRegion>& regions) {
  if (pid <= 0) return Fail(StatusCode::InvalidParameter);
  std::string path = HostPaths::Get("/proc/" + std::to_string(pid) + "/smaps");
  std::ifstream stream(path);
  if (!stream.is_open()) {
    NV_LOG(LogError, "Unable to open smaps file for PID %d", pid);
    return Fail(StatusCode::InvalidFile);
  }
  return ParseSmaps(stream, regions);
}

namespace {

bool IsHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// "start-end" with hexadecimal numbers; anything after the end's digits is ignored.
bool ParseAddressRange(std::string_view word, uint64_t& start, uint64_t& end) {
  size_t dash = word.find('-');
  if (dash == std::string_view::npos) return false;
  if (!ParseWord(word.substr(0, dash), start, 16)) return false;
  std::string_view after = word.substr(dash + 1);
  if (after.empty() || !IsHexDigit(after[0])) return false;
  auto [ptr, error] = std::from_chars(after.data(), after.data() + after.size(), end, 16);
  return error == std::errc();
}

StatusCode ParseRegionLine(std::string_view rest, uint64_t start, uint64_t end,
                           MemoryRegion& region) {
  region = MemoryRegion();
  region.start = start;
  region.size = end - start;
  std::string_view permissions = NextWord(rest);
  if (permissions.size() != 4) return StatusCode::UnexpectedFailure;
  if (permissions[0] == 'r') region.permissions |= RegionReadable;
  if (permissions[1] == 'w') region.permissions |= RegionWritable;
  if (permissions[2] == 'x') region.permissions |= RegionExecutable;
  if (permissions[3] == 's') region.permissions |= RegionShared;
  if (!SkipWords(rest, 2)) return StatusCode::InvalidInput;
  if (!ParseNextWord(rest, region.inode)) return StatusCode::InvalidInput;
  size_t pathBegin = rest.find_first_not_of(" \t");
  if (pathBegin != std::string_view::npos) region.path.assign(rest.substr(pathBegin));
  return StatusCode::Success;
}

bool ParseKilobytes(std::string_view rest, uint64_t& bytes) {
  uint64_t kilobytes = 0;
  if (!ParseNextWord(rest, kilobytes)) return false;
  bytes = kilobytes * 1024;
  return true;
}

}  // namespace

StatusCode ParseSmaps(std::istream& stream, std::vector<MemoryRegion>& regions) {
  if (!stream) return Fail(StatusCode::InvalidInput);
  MemoryRegion pending;
  std::string line;
  while (std::getline(stream, line)) {
    std::string_view rest(line);
    std::string_view word = NextWord(rest);
    if (word.empty()) return Fail(StatusCode::InvalidInput);
    uint64_t start = 0;
    uint64_t end = 0;
    bool ok = true;
    if (ParseAddressRange(word, start, end)) {
      if (pending.size != 0) regions.push_back(pending);
      StatusCode status = ParseRegionLine(rest, start, end, pending);
      if (status != StatusCode::Success) return Fail(status);
    } else if (word == "Rss:") {
      ok = ParseKilobytes(rest, pending.rss);
    } else if (word == "Private_Dirty:") {
      ok = ParseKilobytes(rest, pending.privateDirty);
    } else if (word == "Shared_Dirty:") {
      ok = ParseKilobytes(rest, pending.sharedDirty);
    } else if (word == "VmFlags:") {
      std::string_view flags = TrimBlanks(rest);
      ok = !flags.empty();
      pending.vmFlags.assign(flags);
    }
    if (!ok) return Fail(StatusCode::InvalidInput);
  }
  if (pending.size != 0) regions.push_back(std::move(pending));
  return StatusCode::Success;
}

StatusCode ParseEnviron(const void* block, size_t size, const std::vector<std::string>& wanted,
                        std::vector<std::string>& entries) {
  if (wanted.empty()) return StatusCode::Success;
  entries.clear();
  constexpr size_t kMaxValueSize = 1023;
  std::string_view rest(static_cast<const char*>(block), block == nullptr ? 0 : size);
  while (!rest.empty()) {
    size_t end = rest.find('\0');
    std::string_view entry = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    size_t equals = entry.find('=');
    if (equals == std::string_view::npos) continue;
    std::string_view name = entry.substr(0, equals);
    bool isWanted = false;
    for (const std::string& candidate : wanted)
      if (name == candidate) isWanted = true;
    if (!isWanted) continue;
    if (entry.size() - equals - 1 > kMaxValueSize) {
      std::string text(entry);
      NV_LOG(LogDebug, "Value too large for environment variable %s", text.c_str());
      continue;
    }
    entries.emplace_back(entry);
  }
  return StatusCode::Success;
}

StatusCode ReadEnviron(uint32_t pid, const std::vector<std::string>& wanted,
                       std::vector<std::string>& entries) {
  Buffer block;
  StatusCode status = File::ReadFileRaw(
      HostPaths::Get("/proc/" + std::to_string(pid) + "/environ"), block, 1073741824);
  if (status != StatusCode::Success) return Fail(status);
  ParseEnviron(block.GetData(), block.GetSize(), wanted, entries);
  return StatusCode::Success;
}

StatusCode GetBootTime(uint64_t& bootTime) {
  std::ifstream stream(HostPaths::Get("/proc/stat"));
  if (!stream.is_open()) {
    NV_LOG(LogError, "Error opening file /proc/stat");
    return Fail(StatusCode::InvalidFile);
  }
  std::string line;
  while (std::getline(stream, line)) {
    std::string_view rest(line);
    if (NextWord(rest) != "btime") continue;
    uint64_t seconds = 0;
    if (!ParseNextWord(rest, seconds)) return Fail(StatusCode::InvalidInput);
    uint64_t nanoseconds = 0;
    if (__builtin_mul_overflow(seconds, uint64_t{1000000000}, &nanoseconds))
      nanoseconds = UINT64_MAX;
    bootTime = nanoseconds;
    return StatusCode::Success;
  }
  NV_LOG(LogDebug, "No btime line in /proc/stat");
  return Fail(StatusCode::InvalidInput);
}

namespace {

// Matches of the pod pattern run on any thread; compiling happens once, under the lock.
struct PodPattern {
  std::mutex mutex;
  Regex regex;
  bool compiled = false;
};

PodPattern& GetPodPattern() {
  static PodPattern* pattern = new PodPattern();
  return *pattern;
}

}  // namespace

StatusCode ParseCgroupLines(const Buffer& content, std::vector<CgroupEntry>& entries) {
  if (content.GetSize() == 0) return Fail(StatusCode::ExternalFailure);
  Regex line;
  StatusCode status = line.Compile("(\\d+):([A-Za-z=_,]*):(\\/.*)", Regex::DotAll);
  if (status != StatusCode::Success) return Fail(status);
  std::string_view rest(reinterpret_cast<const char*>(content.GetData()), content.GetSize());
  rest = rest.substr(0, rest.find('\0'));
  std::vector<std::string> groups;
  for (std::string_view word = NextWord(rest); !word.empty(); word = NextWord(rest)) {
    if (line.Match(word.data(), word.size(), groups) != StatusCode::Success) {
      std::string text(word);
      NV_LOG(LogError, "Failed to parse proc cgroup [%s]!", text.c_str());
      continue;
    }
    if (groups.size() != 4) {
      std::string text(word);
      NV_LOG(LogError, "Failed to fully parse proc status; found entries=(%zu) content=[%s]!",
             groups.size(), text.c_str());
      continue;
    }
    CgroupEntry entry;
    status = string_to_u32(groups[1].data(), groups[1].size(), &entry.hierarchyId);
    if (status != StatusCode::Success) return Fail(status);
    entry.controllers = std::move(groups[2]);
    entry.path = std::move(groups[3]);
    entries.push_back(std::move(entry));
  }
  return StatusCode::Success;
}

StatusCode ReadCgroups(const char* path, std::vector<CgroupEntry>& entries) {
  if (path == nullptr) return Fail(StatusCode::InvalidParameter);
  Buffer content;
  StatusCode status = File::ReadFile(path, content, true, 1048576);
  if (status != StatusCode::Success) return Fail(status);
  return ParseCgroupLines(content, entries);
}

StatusCode GetKubernetesPodId(int32_t pid, std::string& podId, std::string& containerId) {
  std::vector<CgroupEntry> entries;
  std::string path = HostPaths::Get("/proc/" + std::to_string(pid) + "/cgroup");
  StatusCode status = ReadCgroups(path.c_str(), entries);
  if (status != StatusCode::Success) return Fail(status);
  NV_LOG(LogDebug, "Found %lu cgroups for pid(%d)", static_cast<unsigned long>(entries.size()), pid);
  const CgroupEntry* chosen = nullptr;
  for (const CgroupEntry& entry : entries) {
    if (entry.hierarchyId == 0 || entry.controllers == "pids") {
      chosen = &entry;
      break;
    }
  }
  if (chosen == nullptr) return Fail(StatusCode::NotFound);
  NV_LOG(LogDebug, "cgroup: id=%d type=%s path=%s", static_cast<int>(chosen->hierarchyId),
         chosen->controllers.c_str(), chosen->path.c_str());
  if (chosen->path.empty()) return Fail(StatusCode::NotFound);

  PodPattern& pattern = GetPodPattern();
  {
    std::lock_guard<std::mutex> lock(pattern.mutex);
    if (!pattern.compiled) {
      status = pattern.regex.Compile(
          "\\/kubepods(?:.slice)?\\/.*\\/(?:kubepods-.*)?pod([0-9a-f-_]{36})(?:.slice)?\\/"
          "(?:.*-)?([0-9a-f]{64})(?:.scope)?(?:.slice)?$",
          Regex::DotAll);
      if (status != StatusCode::Success) return Fail(status);
      pattern.compiled = true;
    }
  }
  std::vector<std::string> groups;
  if (pattern.regex.Match(chosen->path.data(), chosen->path.size(), groups) != StatusCode::Success ||
      groups.size() != 3)
    return Fail(StatusCode::NotFound);
  for (char& c : groups[1])
    if (c == '_') c = '-';
  podId = std::move(groups[1]);
  containerId = std::move(groups[2]);
  return StatusCode::Success;
}

}  // namespace ProcFile
