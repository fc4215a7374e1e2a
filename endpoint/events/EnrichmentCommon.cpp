#include "EnrichmentCommon.h"

#include <openssl/evp.h>
#include <unistd.h>

#include <filesystem>

#include "AgentGlobals.h"
#include "EventOptions.h"
#include "FieldAccess.h"
#include "GenericUtils.h"
#include "KDSUtilities.h"
#include "Log.h"
#include "PlatformTime.h"
#include "StringLib.h"
#include "TraceStatus.h"

namespace EnrichmentCommon {
namespace {

// KDSUtilities::MakeEntityId with the digest state after the agent id kept per thread, so that
// only the pid and the start second are hashed for each process.
class EntityIdHasher {
 public:
  EntityIdHasher() : prefix_(EVP_MD_CTX_new()), work_(EVP_MD_CTX_new()) {}
  ~EntityIdHasher() {
    EVP_MD_CTX_free(prefix_);
    EVP_MD_CTX_free(work_);
  }
  EntityIdHasher(const EntityIdHasher&) = delete;
  EntityIdHasher& operator=(const EntityIdHasher&) = delete;

  StatusCode Make(int32_t pid, int64_t startSeconds, std::string& id) {
    if (prefix_ == nullptr || work_ == nullptr) NV_RETURN_TRACED(StatusCode::OutOfMemory);
    const LockedString& agentId = AgentGlobals::Instance().AgentId;
    // The version is read before the text: a change in between only prepares the state again.
    const uint64_t version = agentId.Version();
    if (!prepared_ || version != version_) {
      prepared_ = false;
      const std::string text = agentId.Get();
      if (EVP_DigestInit_ex(prefix_, EVP_sha256(), nullptr) != 1 ||
          EVP_DigestUpdate(prefix_, text.data(), text.size()) != 1)
        NV_RETURN_TRACED(StatusCode::UnexpectedFailure);
      prepared_ = true;
      version_ = version;
    }
    uint8_t tail[12];
    const uint32_t pidBits = static_cast<uint32_t>(pid);
    const uint64_t secondBits = static_cast<uint64_t>(startSeconds);
    for (int i = 0; i < 4; ++i) tail[i] = static_cast<uint8_t>(pidBits >> (8 * i));
    for (int i = 0; i < 8; ++i) tail[4 + i] = static_cast<uint8_t>(secondBits >> (8 * i));
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_MD_CTX_copy_ex(work_, prefix_) != 1 ||
        EVP_DigestUpdate(work_, tail, sizeof tail) != 1 ||
        EVP_DigestFinal_ex(work_, digest, &length) != 1 || length < 16)
      NV_RETURN_TRACED(StatusCode::UnexpectedFailure);
    const StatusCode status = StringLib::Base64Encode(digest, 16, id);
    if (status != StatusCode::Success) NV_RETURN_TRACED(status);
    id.resize(22);
    return StatusCode::Success;
  }

 private:
  EVP_MD_CTX* prefix_;
  EVP_MD_CTX* work_;
  bool prepared_ = false;
  uint64_t version_ = 0;
};

std::string MakeEntityId(int32_t pid, int64_t startSeconds) {
  thread_local EntityIdHasher hasher;
  std::string id;
  if (hasher.Make(pid, startSeconds, id) == StatusCode::Success) return id;
  return KDSUtilities::MakeEntityId(pid, startSeconds, 0);
}

}  // namespace

// The scan knows a start time only to the clock tick after boot (procfs), the fork to the
// nanosecond. Both are cut to the clock tick after boot before the second is taken, so the
// fork of a process and its scan give the same id, even when the start falls into the first
// clock tick of a second.
std::string MakeProcessEntityId(int32_t pid, uint64_t startTicks) {
  static const uint64_t tickSize = [] {
    const long rate = sysconf(_SC_CLK_TCK);
    return 10000000ull / static_cast<uint64_t>(rate > 0 ? rate : 100);
  }();
  uint64_t bootWallNs = 0;
  if (TimeUtils::BootRelativeToWallClock(bootWallNs, 0) == StatusCode::Success) {
    const uint64_t bootTicks = bootWallNs / 100 + kTicksTo1970;
    if (startTicks > bootTicks) startTicks -= (startTicks - bootTicks) % tickSize;
  }
  const uint64_t since1970 = startTicks >= kTicksTo1970 ? startTicks - kTicksTo1970 : 0;
  return MakeEntityId(pid, static_cast<int64_t>(since1970 / 10000000));
}

void AttachCacheEntry(ProcessCache& cache, const std::shared_ptr<Event>& event,
                      std::shared_ptr<ProcessCacheEntry>& entry) {
  if (!event) {
    NV_TRACE_CLEANUP(StatusCode::UnexpectedFailure);
    return;
  }
  if (event->HasPid()) {
    ReadLocked locked(cache.Lock());
    cache.FindByPid(static_cast<uint32_t>(event->GetPid()), entry, true);
  }
  if (!event->HasEventCreated()) event->SetEventCreated(event->GetTimestamp());
}

void CopyProcessAncestry(const std::shared_ptr<Event>& event,
                         const std::shared_ptr<ProcessCacheEntry>& entry) {
  if (!event) {
    NV_TRACE_CLEANUP(StatusCode::UnexpectedFailure);
    return;
  }
  if (!EventOptions::Global().AncestryInAllEvents.Get()) return;
  if (entry) {
    FieldAccess::CopyAncestry(*event, *entry);
  } else if (!event->HasProcessAncestry()) {
    event->SetProcessAncestry(TextList{});
  }
}

bool IsAgentUninstallProcess(const std::shared_ptr<Event>& event) {
  if (!event || event->GetEventType() != EventType::Process) return false;
  if (!event->HasCommandLine() || !event->HasProcessPath()) return false;
  std::filesystem::path name;
  if (GenericUtils::GetFileName(event->GetProcessPath().Text(), name) != StatusCode::Success)
    return false;
  if (name != "norvane-endpoint" && name != "ostrel-sentinel") return false;
  return event->GetCommandLine().find("uninstall") != std::string::npos;
}

std::shared_ptr<ProcessCacheEntry> FindLive(ProcessCache& cache, uint32_t pid) {
  std::shared_ptr<ProcessCacheEntry> found;
  ReadLocked locked(cache.Lock());
  cache.FindByPid(pid, found, false);
  return found;
}

}  // namespace EnrichmentCommon
