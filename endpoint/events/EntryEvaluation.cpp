#include "EntryEvaluation.h"

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "Buffer.h"
#include "EnrichmentCommon.h"
#include "File.h"
#include "HostPaths.h"
#include "Log.h"
#include "StringLib.h"

namespace EntryEvaluation {
namespace {

const std::map<uint32_t, std::string> kEntryTypeNames = {
    {Init, "init"},           {Sshd, "sshd"},       {Ssm, "ssm"},          {Container, "container"},
    {Terminal, "terminal"},   {Console, "console"}, {Unknown, "unknown"},
};
const std::vector<std::string> kEntryExemptProcessNames = {
    "runc", "containerd-shim", "calico-node", "check-status", "pause", "conmon"};
const std::vector<std::string> kContainerRuntimeNames = {"containerd-shim", "runc", "conmon"};

constexpr uint64_t kEnvironLimit = 131072;

bool BeginsWithOneOf(const std::string& text, const std::vector<std::string>& prefixes) {
  for (const std::string& prefix : prefixes)
    if (text.compare(0, prefix.size(), prefix) == 0) return true;
  return false;
}

// The client address of the SSH_CONNECTION variable in the process's environment.
void ReadSshSource(ProcessEvent& process) {
  const std::string path = HostPaths::Get("/proc/" + std::to_string(process.GetPid()) + "/environ");
  Buffer content;
  if (File::ReadFileRaw(path, content, kEnvironLimit) != StatusCode::Success) return;
  const char* data = reinterpret_cast<const char*>(content.GetData());
  const size_t size = content.GetSize();
  size_t start = 0;
  while (start < size) {
    const void* nul = std::memchr(data + start, '\0', size - start);
    const size_t end = nul != nullptr ? static_cast<size_t>(static_cast<const char*>(nul) - data) : size;
    const std::string_view item(data + start, end - start);
    const size_t equals = item.find('=');
    if (equals != std::string_view::npos && item.substr(0, equals) == "SSH_CONNECTION") {
      std::string_view value = item.substr(equals + 1);
      value = value.substr(0, value.find(' '));
      uint32_t v4 = 0;
      uint8_t v6[16];
      if (StringLib::ParseIPv4(value.data(), value.size(), &v4) == StatusCode::Success ||
          StringLib::ParseIPv6(value.data(), value.size(), v6) == StatusCode::Success)
        process.SetEntryLeaderEntryMetaSourceIpAddress(std::string(value));
      return;
    }
    start = end + 1;
  }
}

enum class Line { None, Pseudo, Console };

}  // namespace

const char* EntryTypeName(uint32_t code) {
  const auto found = kEntryTypeNames.find(code);
  return found == kEntryTypeNames.end() ? "unknown" : found->second.c_str();
}

uint32_t EntryTypeCode(const std::string& name) {
  for (const auto& [code, text] : kEntryTypeNames)
    if (text == name) return code;
  return Unknown;
}

std::shared_ptr<ProcessCacheEntry> FindRelatedEntryLeader(ProcessCache& cache, uint32_t pid) {
  std::shared_ptr<ProcessCacheEntry> related = EnrichmentCommon::FindLive(cache, pid);
  if (!related) {
    NV_LOG(LogDebug, "Related process not found for pid(%d)", static_cast<int>(pid));
    return nullptr;
  }
  if (!related->HasEntryLeaderPid()) {
    NV_LOG(LogDebug, "Entry Leader pid not set for related process pid(%d)", static_cast<int>(pid));
    return nullptr;
  }
  const uint32_t leaderPid = related->GetEntryLeaderPid();
  std::shared_ptr<ProcessCacheEntry> leader = EnrichmentCommon::FindLive(cache, leaderPid);
  if (!leader)
    NV_LOG(LogDebug, "Entry Leader process not found for pid(%d)", static_cast<int>(leaderPid));
  return leader;
}

void Evaluate(ProcessCache& cache, ProcessEvent* process) {
  if (process == nullptr) {
    NV_TRACE_CLEANUP(StatusCode::InvalidParameter);
    return;
  }
  const bool hasPid = process->HasPid();
  const uint32_t pid = hasPid ? static_cast<uint32_t>(process->GetPid()) : 0;
  const bool hasParent = process->HasParentPid();
  const uint32_t parentPid = hasParent ? process->GetParentPid() : 0;
  if ((hasPid && (pid == 1 || pid == 2)) || (hasParent && parentPid == 2)) return;

  bool sessionKnown = true;
  uint32_t session = 0;
  if (process->HasSessionLeaderPid())
    session = process->GetSessionLeaderPid();
  else if (process->HasSessionId())
    session = process->GetSessionId();
  else
    sessionKnown = false;

  bool decided = false;
  uint32_t type = Unknown;
  bool hasLeader = false;
  uint32_t leaderPid = 0;

  if (hasPid && sessionKnown && session == pid) {
    Line terminal = Line::None;
    if (process->HasTtyCharDeviceMajor() && process->HasTtyCharDeviceMinor()) {
      const uint32_t major = process->GetTtyCharDeviceMajor();
      const uint32_t minor = process->GetTtyCharDeviceMinor();
      if (major >= 136 && major <= 143) {
        terminal = Line::Pseudo;
      } else if (major == 4 && minor <= 63) {
        terminal = Line::Console;
      } else if (major == 4 && minor <= 255) {
        type = Terminal;
        decided = true;
      }
    }
    const bool hasName = process->HasProcessName();
    const std::string name = hasName ? process->GetProcessName() : std::string();
    if (!decided && hasName && name == "login" && terminal == Line::Console) {
      type = Console;
      decided = true;
    }
    if (!decided && hasParent && parentPid == 1) {
      type = Init;
      decided = true;
    }
    if (!decided && hasName && process->HasParentProcessName() &&
        !BeginsWithOneOf(name, kEntryExemptProcessNames)) {
      const std::string parentName = process->GetParentProcessName();
      if (terminal == Line::Pseudo && parentName == "ssm-session-worker") {
        type = Ssm;
        decided = true;
      } else if (parentName == "sshd" && name != "sshd") {
        type = Sshd;
        decided = true;
      } else if (BeginsWithOneOf(parentName, kContainerRuntimeNames)) {
        type = Container;
        decided = true;
      } else if (process->HasParentArgs() && process->HasParentArgsCount() &&
                 process->GetParentArgsCount() != 0) {
        const TextList parentArgs = process->GetParentArgs();
        if (!parentArgs.empty() && BeginsWithOneOf(parentArgs[0], kContainerRuntimeNames)) {
          type = Container;
          decided = true;
        }
      }
    }
    if (decided) {
      hasLeader = true;
      leaderPid = pid;
    }
  }

  if (!decided) {
    std::vector<uint32_t> candidates;
    if (hasParent) candidates.push_back(parentPid);
    if (sessionKnown) candidates.push_back(session);
    if (process->HasGroupLeaderPid()) candidates.push_back(process->GetGroupLeaderPid());
    for (uint32_t candidate : candidates) {
      std::shared_ptr<ProcessCacheEntry> related = FindRelatedEntryLeader(cache, candidate);
      if (!related) continue;
      if (!related->HasEntryLeaderEntryMetaType()) return;
      type = EntryTypeCode(related->GetEntryLeaderEntryMetaType());
      hasLeader = related->HasEntryLeaderPid();
      if (hasLeader) leaderPid = related->GetEntryLeaderPid();
      decided = true;
      break;
    }
  }
  if (!decided) {
    type = Unknown;
    hasLeader = hasPid;
    leaderPid = pid;
  }
  process->SetEntryLeaderEntryMetaType(std::string(EntryTypeName(type)));
  if (type == Sshd) ReadSshSource(*process);
  if (hasLeader) process->SetEntryLeaderPid(leaderPid);
}

}  // namespace EntryEvaluation
