#include <yara.h>

#include <algorithm>
#include <cstring>

#include "Hash.h"
#include "Log.h"
#include "TraceStatus.h"
#include "YaraLib.h"

// The time-out goes straight into the scanner's nanosecond field, laid out as in 4.2.
static_assert(YR_MAJOR_VERSION == 4 && YR_MINOR_VERSION == 2, "libyara 4.2 is needed");

namespace {

std::atomic<uint64_t> gYaraScanCounter{0};

// The callback's user data: the matches gather here, apart from every other scan's.
struct YaraScanContext {
  std::string scanId;
  std::shared_ptr<const YaraRuleSet> set;
  YaraMatches matches;
};

StatusCode YaraScanStatus(int code) {
  switch (code) {
    case ERROR_INSUFFICIENT_MEMORY:
      return StatusCode::OutOfMemory;
    case ERROR_SCAN_TIMEOUT:
      return StatusCode::Timeout;
    case ERROR_TOO_MANY_SCAN_THREADS:
      return StatusCode::CreateThreadFailed;
    case ERROR_CALLBACK_ERROR:
      return StatusCode::OneOrMoreCallbackFunctionsFailed;
    case ERROR_TOO_MANY_MATCHES:
      return StatusCode::TooManyResultsFound;
    default:
      return StatusCode::ExternalFailure;
  }
}

class YaraScanner {
 public:
  ~YaraScanner() {
    if (scanner != nullptr) yr_scanner_destroy(scanner);
  }
  YR_SCANNER* scanner = nullptr;
};

int YaraRuleMatched(YR_SCAN_CONTEXT* library, YR_RULE* rule, YaraScanContext& scan) {
  if (rule == nullptr || rule->ns == nullptr || rule->ns->name == nullptr) {
    NV_TRACE_CLEANUP(StatusCode::InvalidInput);
    return CALLBACK_ABORT;
  }
  auto match = std::make_shared<YaraMatch>();
  match->scanId = scan.scanId;
  match->ruleName = rule->identifier != nullptr ? rule->identifier : "";
  match->ruleSetIdentifier = rule->ns->name;
  for (const auto& [name, version] : scan.set->artifacts) {
    if (name == match->ruleSetIdentifier) {
      match->yaraVersion = version;
      break;
    }
  }
  if (match->yaraVersion.empty()) {
    NV_TRACE_CLEANUP(StatusCode::InvalidVersion);
    return CALLBACK_CONTINUE;
  }
  const char* tag = nullptr;
  yr_rule_tags_foreach(rule, tag) {
    match->tag = tag;
    if (match->tag == "beta") break;
  }
  const YR_META* meta = nullptr;
  yr_rule_metas_foreach(rule, meta) {
    if (meta->identifier == nullptr) continue;
    const std::string_view name(meta->identifier);
    if (meta->type == META_TYPE_INTEGER) {
      if (name == "severity") match->severity = static_cast<uint64_t>(meta->integer);
      continue;
    }
    if (meta->type != META_TYPE_STRING || meta->string == nullptr) continue;
    if (name == "id") {
      match->ruleId = meta->string;
    } else if (name == "fingerprint") {
      match->ruleFingerprint = meta->string;
    } else if (name == "threat_name") {
      match->threatName = meta->string;
    }
  }
  const YR_STRING* string = nullptr;
  yr_rule_strings_foreach(rule, string) {
    size_t taken = 0;
    // libyara packs its match records without alignment: each is copied out before use.
    YR_MATCH found;
    for (const YR_MATCH* next = library->matches[string->idx].head; next != nullptr;
         next = found.next) {
      std::memcpy(&found, next, sizeof(found));
      if (found.is_private) continue;
      if (taken == YaraLib::kMaxStringMatches) break;
      ++taken;
      auto piece = std::make_shared<YaraStringMatch>();
      const size_t length =
          std::min(static_cast<size_t>(std::max(found.data_length, 0)), YaraLib::kMaxMatchData);
      if (found.data != nullptr) {
        piece->matchData.assign(reinterpret_cast<const char*>(found.data), length);
      }
      piece->matchLength = static_cast<int32_t>(piece->matchData.size());
      piece->fixedOffset = static_cast<uint64_t>(found.base + found.offset);
      piece->variableName = string->identifier != nullptr ? string->identifier : "";
      match->matches.push_back(std::move(piece));
    }
  }
  // Highest severity first; equal severities keep their arrival order.
  const auto place = std::upper_bound(
      scan.matches.begin(), scan.matches.end(), match->severity,
      [](uint64_t severity, const std::shared_ptr<YaraMatch>& held) {
        return severity > held->severity;
      });
  scan.matches.insert(place, std::move(match));
  return CALLBACK_CONTINUE;
}

}  // namespace

int YaraLib::OnMatch(YR_SCAN_CONTEXT* context, int message, void* messageData, void* userData) {
  switch (message) {
    case CALLBACK_MSG_RULE_MATCHING:
      if (userData == nullptr) return CALLBACK_ERROR;
      return YaraRuleMatched(context, static_cast<YR_RULE*>(messageData),
                             *static_cast<YaraScanContext*>(userData));
    case CALLBACK_MSG_RULE_NOT_MATCHING:
    case CALLBACK_MSG_SCAN_FINISHED:
    case CALLBACK_MSG_IMPORT_MODULE:
    case CALLBACK_MSG_MODULE_IMPORTED:
    // One string found too often: its further matches are dropped and the scan goes on, so
    // padding a file with one string cannot fail its scan.
    case CALLBACK_MSG_TOO_MANY_MATCHES:
      return CALLBACK_CONTINUE;
    default:
      return CALLBACK_ERROR;
  }
}

StatusCode YaraLib::Scan(const void* data, uint64_t size, const std::string& label,
                         const YaraRuleSetKey& key, int32_t timeoutMs, bool fastMode,
                         bool useCache, YaraMatches& matches) {
  if (data == nullptr) NV_RETURN_TRACED(StatusCode::InvalidParameter);
  YaraLib* instance = Get();
  if (instance == nullptr || !instance->RulesLoaded()) NV_RETURN_TRACED(StatusCode::InvalidState);
  const LookupHook lookup = ResultLookupHook.load(std::memory_order_acquire);
  std::string digest;
  if (useCache && lookup != nullptr) {
    DigestSet digests;
    const StatusCode hashed =
        Hash::ComputeDigests(data, static_cast<size_t>(size), digests, false, false, true);
    if (hashed == StatusCode::Success) {
      digest = std::move(digests.sha256);
    } else if (!label.empty()) {
      NV_TRACE_CLEANUP(hashed);
    }
  }
  YaraScanContext scan;
  scan.scanId = std::to_string(gYaraScanCounter.fetch_add(1));
  {
    ReadLocked locked(instance->registryLock_);
    const auto found = instance->registry_.find(key.identifier);
    if (found == instance->registry_.end()) NV_RETURN_TRACED(StatusCode::NotFound);
    if (!instance->rulesLoaded_ || found->second->rules == nullptr) {
      NV_RETURN_TRACED(StatusCode::InvalidState);
    }
    scan.set = found->second;
  }
  // The set is held by the scan, so a load or unload meanwhile frees it only afterwards.
  if (!digest.empty()) {
    YaraMatches cached;
    if (lookup(digest, key.identifier, key.version, cached) == StatusCode::Success) {
      matches = std::move(cached);
      return StatusCode::Success;
    }
  }
  YaraScanner made;
  if (yr_scanner_create(scan.set->rules, &made.scanner) != ERROR_SUCCESS) {
    made.scanner = nullptr;
    NV_RETURN_TRACED(StatusCode::ExternalFailure);
  }
  yr_scanner_set_callback(made.scanner, &YaraLib::OnMatch, &scan);
  // The public setter takes whole seconds; the field it sets counts nanoseconds.
  const int32_t limitMs = timeoutMs <= 0 ? instance->defaultTimeoutMs_ : timeoutMs;
  made.scanner->timeout = static_cast<uint64_t>(limitMs) * 1000000u;
  int flags = SCAN_FLAGS_NO_TRYCATCH | SCAN_FLAGS_REPORT_RULES_MATCHING |
              SCAN_FLAGS_REPORT_RULES_NOT_MATCHING;
  if (fastMode) flags |= SCAN_FLAGS_FAST_MODE;
  yr_scanner_set_flags(made.scanner, flags);
  const int code =
      yr_scanner_scan_mem(made.scanner, static_cast<const uint8_t*>(data), static_cast<size_t>(size));
  if (code != ERROR_SUCCESS) {
    NV_LOG(LogDebug, "Failed to scan file with YARA, return code: %d", code);
    NV_RETURN_TRACED(YaraScanStatus(code));
  }
  matches = std::move(scan.matches);
  const StoreHook store = ResultStoreHook.load(std::memory_order_acquire);
  if (useCache && store != nullptr && !digest.empty()) {
    store(digest, key.identifier, key.version, matches);
  }
  return StatusCode::Success;
}

YaraMatches YaraLib::FilterMatchesByArtifact(const YaraMatches& matches, const std::string& name) {
  YaraMatches kept;
  for (const std::shared_ptr<YaraMatch>& match : matches) {
    if (match && match->ruleSetIdentifier == name) kept.push_back(match);
  }
  return kept;
}
