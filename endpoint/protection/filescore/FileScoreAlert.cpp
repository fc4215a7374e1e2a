#include <algorithm>
#include <cctype>
#include <filesystem>
#include <string>
#include <vector>

#include "AlertBuilders.h"
#include "CompressLib.h"
#include "CountingCache.h"
#include "FileScoreEvent.h"
#include "FileScoreShared.h"
#include "Hash.h"
#include "KDS.h"
#include "KDSUtilities.h"
#include "Log.h"
#include "Mutex.h"
#include "PlatformTime.h"
#include "User.h"
#include "Value.h"

namespace {

constexpr uint64_t kCaptureIntervalMs = 3600000;
constexpr uint64_t kCapturedDigestCapacity = 20;
constexpr int kAlertCompressionLevel = 6;

struct SampleCaptureState {
  PlainMutex lock;
  uint64_t nextCapture = 0;
  CountingCache<std::string, bool> digests{kCapturedDigestCapacity, "FileScoreAlert"};
};

SampleCaptureState& CaptureState() {
  static SampleCaptureState state;
  return state;
}

struct ActionCategory {
  const char* category;
  const char* type;
};

ActionCategory CategoryOfAction(const std::string& action) {
  if (action == "execution") return {"process", "start"};
  if (action == "load") return {"library", "start"};
  if (action == "creation") return {"file", "creation"};
  if (action == "deletion") return {"file", "deletion"};
  if (action == "demand") return {"file", "info"};
  return {"file", "change"};
}

bool DocumentRuleRemove(Value::Map& document, const char* key) {
  Value::Map rule;
  if (document.GetMap("rule", rule) != StatusCode::Success) return false;
  rule.Remove(key);
  return true;
}

void SetKnownTime(Value::Map& file, const FileInfo::Time& time, const char* key) {
  if (time.seconds == 0 && time.nanoseconds == 0) return;
  Timestamp::SetTimeField(file, time.seconds, static_cast<uint64_t>(time.nanoseconds), key);
}

std::string LowerExtension(const std::filesystem::path& name) {
  std::string extension = name.extension().string();
  if (!extension.empty() && extension.front() == '.') extension.erase(0, 1);
  std::transform(extension.begin(), extension.end(), extension.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return extension;
}

}  // namespace

void FileScoreEvent::ResetSampleCapture() {
  SampleCaptureState& state = CaptureState();
  ScopedLock locked(state.lock);
  state.nextCapture = 0;
  state.digests.Clear();
}

StatusCode FileScoreEvent::GetAlertMessage(Value::Map& document, bool prevention, int32_t kind) {
  if (kind == DocumentWithoutClassification) return StatusCode::Success;
  if (kind != DocumentProductionAlert && kind != DocumentDiagnosticAlert) {
    NV_TRACE_SET(StatusCode::InvalidState);
    return StatusCode::InvalidState;
  }
  const bool blocked = kind == DocumentProductionAlert && prevention;
  const FileScoreResult& result = kind == DocumentProductionAlert ? production : diagnostic;
  Value::Map event;
  const StatusCode status = document.GetOrAddMap("event", event);
  if (status != StatusCode::Success) NV_TRACE_RETURN(status);
  std::vector<std::string> types;
  event.GetStringVector("type", types);
  const char* added = blocked ? "denied" : "allowed";
  const char* removed = blocked ? "allowed" : "denied";
  types.erase(std::remove(types.begin(), types.end(), removed), types.end());
  if (std::find(types.begin(), types.end(), added) == types.end()) types.push_back(added);
  event.SetStringVector("type", types);
  const uint64_t risk = blocked ? 73 : 99;
  event.SetU64("risk_score", risk);
  event.SetU64("severity", risk);
  std::string message = result.malicious ? "Malware" : "Blocklist";
  message += blocked ? " Prevention Alert" : " Detection Alert";
  document.SetString("message", message);
  return StatusCode::Success;
}

StatusCode FileScoreEvent::SetEventFields(std::shared_ptr<Value::Map>& document,
                                          int32_t selector, bool prevention, int32_t kind) {
  if (workingPath_.empty()) {
    NV_TRACE_RETURN(StatusCode::InvalidState);
    return StatusCode::InvalidState;
  }
  bool baseInPlace = false;
  bool buildSections = true;
  if (cachedDocument_) {
    if (!document) document = std::make_shared<Value::Map>();
    if (document->CopyFrom(*cachedDocument_) == StatusCode::Success && cachedKind_ == kind) {
      if (cachedPrevention_ == prevention) {
        if (cachedSelector_ == selector) return StatusCode::Success;
        return BuildAlert(document, kind, selector);
      }
      baseInPlace = true;
      buildSections = selector != cachedSelector_;
    }
  }
  if (!baseInPlace) {
    const AlertBuilders builders;
    const StatusCode status = kind == DocumentProductionAlert
                                  ? AlertBuilders::BuildProductionAlert(builders, document)
                                  : AlertBuilders::BuildDiagnosticAlert(builders, document);
    if (status != StatusCode::Success) {
      NV_TRACE_RETURN(status);
      return status;
    }
    if (kind == DocumentWithoutClassification) DocumentRuleRemove(*document, "ruleset");
  }
  Value::Map event;
  StatusCode status = document->GetOrAddMap("event", event);
  if (status != StatusCode::Success) NV_TRACE_RETURN(status);
  if (event.SetString("action", action_) != StatusCode::Success) {
    NV_TRACE_SET(StatusCode::UnexpectedFailure);
  }
  event.SetString("code", "malicious_file");
  event.SetString("outcome", "success");
  const ActionCategory category = CategoryOfAction(action_);
  event.SetStringVector("category", {category.category});
  event.SetStringVector("type", {category.type});
  GetAlertMessage(*document, prevention, kind);
  if (!buildSections) return StatusCode::Success;
  status = BuildAlert(document, kind, selector);
  if (status != StatusCode::Success) NV_TRACE_RETURN(status);
  return status;
}

StatusCode FileScoreEvent::BuildAlert(std::shared_ptr<Value::Map>& document, int32_t kind,
                                      int32_t selector) {
  if (!document) document = std::make_shared<Value::Map>();
  switch (kind) {
    case DocumentProductionAlert:
      KDS::WriteEnvelope(*document, 1);
      break;
    case DocumentDiagnosticAlert:
      KDS::WriteEnvelope(*document, 13);
      break;
    case DocumentWithoutClassification:
      DocumentRuleRemove(*document, "ruleset");
      break;
    default:
      NV_TRACE_RETURN(StatusCode::UnexpectedFailure);
      return StatusCode::UnexpectedFailure;
  }
  if (selector < 1 || selector > 5) {
    NV_TRACE_RETURN(StatusCode::InvalidParameter);
    return StatusCode::InvalidParameter;
  }
  if (selector != 4) {
    const StatusCode status = WriteFileSection(*document, kind, selector);
    if (status != StatusCode::Success) return status;
  }
  if (selector == 1 || selector == 4 || selector == 5) WriteProcessSection(*document);
  return StatusCode::Success;
}

StatusCode FileScoreEvent::WriteFileSection(Value::Map& document, int32_t kind,
                                            int32_t selector) {
  Value::Map file;
  Value::Map ext;
  if (selector <= 2) {
    const FileScore::HashSettings hashes = FileScore::GetHashSettings();
    const uint8_t flags = static_cast<uint8_t>(
        FileHashOptions::Sha256 | FileHashOptions::Option16 | FileHashOptions::Option64 |
        FileHashOptions::Option128 | (hashes.withMd5 ? FileHashOptions::Md5 : 0) |
        (hashes.withSha1 ? FileHashOptions::Sha1 : 0));
    FileInfo info;
    if (fileObject_) {
      // One stat of the path stands for the refreshes the digests would each make of it.
      ExpectedVersion now;
      const bool reached = ExpectedVersion::FromPath(GetPath(), now) == StatusCode::Success;
      fileObject_->GetInfoWithHashes(flags, info, true, content_, reached ? &now : nullptr);
    }
    if (info.hashes && (!info.hashes->sha256.empty() || !info.hashes->sha1.empty() ||
                        !info.hashes->md5.empty())) {
      KDSFile::SetHashes(file, *info.hashes, hashes.withMd5, hashes.withSha1);
    }
    SetKnownTime(file, info.accessed, "accessed");
    SetKnownTime(file, info.modified, "mtime");
    SetKnownTime(file, info.created, "created");
    uint64_t size = info.size;
    if (size == 0 && content_) size = content_->GetSize();
    file.SetU64("size", size);
  }
  file.SetString("owner", owner_);
  const std::string& path = GetPath();
  file.SetString("path", path);
  file.SetU64("inode", version_.inode);
  const std::filesystem::path parts(path);
  if (parts.has_filename()) {
    file.SetString("name", parts.filename().string());
    file.SetString("extension", LowerExtension(parts.filename()));
  }
  if (parts.has_parent_path()) file.SetString("directory", parts.parent_path().string());
  ext.SetString("temp_file_path", "");
  DocumentRuleRemove(document, "id");
  DocumentRuleRemove(document, "name");
  if (kind == DocumentDiagnosticAlert) CaptureSample(ext);
  if (kind == DocumentProductionAlert || kind == DocumentDiagnosticAlert) {
    const FileScoreResult& result = kind == DocumentProductionAlert ? production : diagnostic;
    Value::Map classification;
    classification.SetString("identifier", result.identifier);
    classification.SetDouble("score", static_cast<double>(result.score));
    classification.SetDouble("threshold", result.threshold);
    classification.SetString("version", result.version);
    ext.SetMap("malware_classification", classification);
    if (!result.signatures.empty()) {
      Buffer excerpt;
      bool haveExcerpt = false;
      const std::shared_ptr<YaraMatch>& first = result.signatures.front();
      if (HasContent() && first && !first->matches.empty() && first->matches.front()) {
        const YaraStringMatch& piece = *first->matches.front();
        const uint8_t* start = nullptr;
        uint64_t length = 0;
        if (Buffer::GetWindowAround(content_, static_cast<uint64_t>(piece.matchLength),
                                    piece.fixedOffset, &start, &length) == StatusCode::Success) {
          Buffer window;
          window.Assign(start, length);
          haveExcerpt = CompressLib::CompressBuffer(window, excerpt, kAlertCompressionLevel) ==
                        StatusCode::Success;
        }
      }
      const StatusCode status = AlertDetails::SetMalwareSignature(
          document, ext, result.signatures, haveExcerpt ? &excerpt : nullptr);
      if (status != StatusCode::Success) NV_TRACE_SET(status);
    }
  }
  file.SetMap("Ext", ext);
  document.Remove("file");
  return document.SetMap("file", file);
}

void FileScoreEvent::CaptureSample(Value::Map& ext) {
  if (!FileScore::GetEventSettings().captureSamples || !HasContent() || !diagnostic.blocklisted) {
    return;
  }
  SampleCaptureState& state = CaptureState();
  ScopedLock locked(state.lock);
  const uint64_t now = PlatformTime::GetMonotonicMs();
  if (now <= state.nextCapture) return;
  const size_t length =
      static_cast<size_t>(std::min<uint64_t>(content_->GetSize(), Buffer::kWindowSize));
  DigestSet digest;
  if (Hash::ComputeDigests(content_->GetData(), length, digest, false, false, true) !=
      StatusCode::Success) {
    return;
  }
  bool captured = false;
  if (state.digests.Get(digest.sha256, captured)) return;
  Buffer sample;
  sample.Assign(content_->GetData(), length);
  Buffer compressed;
  if (CompressLib::CompressBuffer(sample, compressed, kAlertCompressionLevel) !=
      StatusCode::Success) {
    return;
  }
  ext.SetBytes("bytes_compressed", compressed);
  ext.SetBool("bytes_compressed_present", true);
  state.nextCapture = now + kCaptureIntervalMs;
  state.digests.Put(digest.sha256, true);
}

namespace {

int64_t ProcessSectionSeconds() {
  timespec now{};
  PlatformTime::GetRealTime(now);
  return static_cast<int64_t>(now.tv_sec);
}

// Uptimes are the clock's second less the start: a section read earlier moves by the seconds
// passed since.
void MoveProcessUptimes(Value::Map& process, int64_t seconds) {
  if (seconds == 0) return;
  for (const char* path : {"uptime", "parent.uptime"}) {
    int64_t uptime = 0;
    if (process.GetAtPath(path, uptime) == StatusCode::Success) {
      process.SetAtPath(path, false, uptime + seconds);
    }
  }
}

}  // namespace

void FileScoreEvent::WriteProcessSection(Value::Map& document) {
  Value::Map process;
  std::optional<std::string> userName;
  std::string userDomain;
  if (synchronous && processSection_) {
    process.CopyFrom(processSection_->process);
    MoveProcessUptimes(process, ProcessSectionSeconds() - processSection_->seconds);
    userName = processSection_->userName;
    userDomain = processSection_->userDomain;
  } else {
    ProcessDetails details;
    const uint32_t flags = synchronous ? (FromCache | FromProc | ExecutableFile)
                                       : (FromCache | FromProc | WaitForProcess | ExecutableFile);
    const int64_t before = ProcessSectionSeconds();
    FileClassifier::AddProcessSection(process, details, static_cast<uint64_t>(pid_), false, flags);
    const int64_t after = ProcessSectionSeconds();
    if (details.executable && !details.executable->empty()) {
      WriteLocked locked(lock_);
      if (monitor_) {
        monitor_->SetName(*details.executable);
      } else {
        NV_TRACE_SET(StatusCode::InvalidState);
      }
    }
    if (details.ppid) ppid_ = *details.ppid;
    userName = details.userName;
    userDomain = details.userDomain.value_or("");
    // A section whose uptimes straddle a second is read again next time.
    if (synchronous && before == after) {
      processSection_.emplace();
      processSection_->process.CopyFrom(process);
      processSection_->userName = userName;
      processSection_->userDomain = userDomain;
      processSection_->seconds = after;
    }
  }
  document.Remove("process");
  document.SetMap("process", process);
  if (userName) User::AddUserFields(document, *userName, userDomain);
}
