#include "YaraLib.h"

#include <yara.h>

#include <algorithm>

#include "GenericUtils.h"
#include "Log.h"
#include "TraceStatus.h"
#include "Value.h"

namespace {

std::atomic<YaraLib*> gYaraInstance{nullptr};
std::atomic<bool> gYaraInitialized{false};

Mutex& YaraInitLock() {
  static auto* lock = new Mutex();
  return *lock;
}

// True when one element of the array under key, lower-cased, equals wanted.
bool YaraContextFits(const Value::Map& rule, const char* key, const std::string& wanted) {
  size_t count = 0;
  if (rule.GetVectorSize(key, count) != StatusCode::Success) return false;
  for (size_t i = 0; i < count; ++i) {
    std::string text;
    std::string lowered;
    if (rule.GetArrayString(key, i, text) != StatusCode::Success) continue;
    if (GenericUtils::ToLowerCopy(text, lowered) != StatusCode::Success) continue;
    if (lowered == wanted) return true;
  }
  return false;
}

// The rules of one artifact that fit the context, one "\n" after each.
StatusCode YaraReadArtifact(const SignatureArtifact& artifact, const std::string& scanContext,
                            YaraRuleRecord& record, std::string& message) {
  Value::Map document;
  if (document.ParseJsonBytes(artifact.content.data(), artifact.content.size()) !=
      StatusCode::Success) {
    message = "Invalid malware signatures format";
    NV_RETURN_TRACED(StatusCode::InvalidInput);
  }
  document.GetString("version", record.version);
  size_t count = 0;
  document.GetVectorSize("yara_rules", count);
  for (size_t i = 0; i < count; ++i) {
    Value::Map rule;
    if (document.GetMapFromArray("yara_rules", i, rule) != StatusCode::Success) {
      NV_LOG(LogError, "Failed to load yara rule %zu", i);
      message = "Malware signature artifact is corrupt";
      NV_RETURN_TRACED(StatusCode::InvalidInput);
    }
    if (!YaraContextFits(rule, "scan_context", scanContext)) continue;
    if (!YaraContextFits(rule, "arch_context", "x86")) continue;
    std::string text;
    if (rule.GetString("yara_rule_data", text) != StatusCode::Success) {
      NV_LOG(LogError, "Rule %zu has not content", i);
      message = "Malware signature artifact is corrupt";
      NV_RETURN_TRACED(StatusCode::InvalidInput);
    }
    record.rules += text;
    record.rules += '\n';
  }
  record.name = artifact.name;
  return StatusCode::Success;
}

class YaraCompiler {
 public:
  ~YaraCompiler() {
    if (compiler != nullptr) yr_compiler_destroy(compiler);
  }
  YR_COMPILER* compiler = nullptr;
};

StatusCode YaraCompile(const std::vector<YaraRuleRecord>& records, YaraRuleSet& set) {
  if (records.empty()) NV_RETURN_TRACED(StatusCode::InvalidParameter);
  YaraCompiler made;
  if (yr_compiler_create(&made.compiler) != ERROR_SUCCESS) {
    NV_RETURN_TRACED(StatusCode::ExternalFailure);
  }
  yr_compiler_set_callback(made.compiler, &YaraLib::OnCompilerMessage, nullptr);
  // Rules come from downloaded artifacts and must not read the agent's files.
  yr_compiler_set_include_callback(made.compiler, nullptr, nullptr, nullptr);
  for (const YaraRuleRecord& record : records) {
    if (record.name.empty() || record.version.empty()) {
      NV_RETURN_TRACED(StatusCode::InvalidParameter);
    }
    if (yr_compiler_add_string(made.compiler, record.rules.c_str(), record.name.c_str()) != 0) {
      NV_RETURN_TRACED(StatusCode::ExternalFailure);
    }
    set.artifacts.emplace_back(record.name, record.version);
  }
  if (yr_compiler_get_rules(made.compiler, &set.rules) != ERROR_SUCCESS) {
    set.rules = nullptr;
    NV_RETURN_TRACED(StatusCode::ExternalFailure);
  }
  return StatusCode::Success;
}

}  // namespace

std::atomic<YaraLib::LookupHook> YaraLib::ResultLookupHook{nullptr};
std::atomic<YaraLib::StoreHook> YaraLib::ResultStoreHook{nullptr};

YaraRuleSet::~YaraRuleSet() {
  if (rules != nullptr) yr_rules_destroy(rules);
}

YaraLib* YaraLib::Get() { return gYaraInstance.load(std::memory_order_acquire); }

YaraLib& YaraLib::Create() {
  ScopedLock locked(YaraInitLock());
  YaraLib* instance = Get();
  if (instance == nullptr) {
    instance = new YaraLib();
    gYaraInstance.store(instance, std::memory_order_release);
  }
  return *instance;
}

YaraLib* YaraLib::ReplaceForTest(YaraLib* instance) {
  return gYaraInstance.exchange(instance, std::memory_order_acq_rel);
}

StatusCode YaraLib::Initialize() {
  if (!gYaraInitialized.load(std::memory_order_acquire)) {
    ScopedLock locked(YaraInitLock());
    if (!gYaraInitialized.load(std::memory_order_relaxed)) {
      if (yr_initialize() != ERROR_SUCCESS) {
        NV_LOG(LogError, "Failed to initialize YARA plugin");
        NV_RETURN_TRACED(StatusCode::ExternalFailure);
      }
      gYaraInitialized.store(true, std::memory_order_release);
    }
  }
  NV_LOG(LogDebug, "Successfully initialized YARA plugin");
  return StatusCode::Success;
}

YaraRuleSetKey YaraLib::MakeRuleSetKey(const std::vector<YaraRuleRecord>& records) {
  std::vector<const YaraRuleRecord*> sorted;
  for (const YaraRuleRecord& record : records) sorted.push_back(&record);
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const YaraRuleRecord* a, const YaraRuleRecord* b) { return a->name < b->name; });
  YaraRuleSetKey key;
  for (const YaraRuleRecord* record : sorted) {
    if (!key.identifier.empty()) {
      key.identifier += '|';
      key.version += '|';
    }
    key.identifier += record->name;
    key.version += record->name + ":" + record->version;
  }
  return key;
}

void YaraLib::OnCompilerMessage(int level, const char*, int, const YR_RULE* rule,
                                const char* message, void*) {
  const char* name = rule != nullptr && rule->identifier != nullptr ? rule->identifier : "";
  if (message == nullptr) message = "";
  if (level == YARA_ERROR_LEVEL_ERROR) {
    NV_LOG(LogError, "Yara rule (%s) compile error: %s", name, message);
  } else if (level == YARA_ERROR_LEVEL_WARNING) {
    NV_LOG(LogDebug, "Yara rule (%s) compile warning: %s", name, message);
  } else {
    NV_LOG(LogInfo, "Yara rule (%s) has a message: %s", name, message);
  }
}

StatusCode YaraLib::LoadRules(const std::vector<SignatureArtifact>& artifacts,
                              const std::string& scanContext, YaraRuleSetKey& key,
                              std::string& message) {
  std::vector<YaraRuleRecord> records;
  for (const SignatureArtifact& artifact : artifacts) {
    YaraRuleRecord record;
    const StatusCode status = YaraReadArtifact(artifact, scanContext, record, message);
    if (status != StatusCode::Success) return status;
    records.push_back(std::move(record));
  }
  YaraLib* instance = Get();
  if (instance == nullptr) return StatusCode::UnexpectedFailure;
  auto set = std::make_shared<YaraRuleSet>();
  const StatusCode status = YaraCompile(records, *set);
  if (status != StatusCode::Success) {
    NV_LOG(LogError, "Failed to load yara signatures");
    message = "Failed to load malware signatures";
    NV_RETURN_TRACED(StatusCode::InvalidInput);
  }
  const YaraRuleSetKey made = MakeRuleSetKey(records);
  set->identifier = made.identifier;
  set->version = made.version;
  std::shared_ptr<const YaraRuleSet> replaced;
  {
    WriteLocked locked(instance->registryLock_);
    std::shared_ptr<const YaraRuleSet>& slot = instance->registry_[made.identifier];
    replaced = std::move(slot);
    slot = std::move(set);
    instance->rulesLoaded_ = true;
  }
  key = made;
  return StatusCode::Success;
}

void YaraLib::UnloadRules(const std::string& identifier) {
  YaraLib* instance = Get();
  if (instance == nullptr) {
    NV_TRACE_CLEANUP(StatusCode::UnexpectedFailure);
    return;
  }
  if (identifier.empty()) {
    NV_TRACE_CLEANUP(StatusCode::InvalidInput);
    return;
  }
  std::shared_ptr<const YaraRuleSet> released;
  WriteLocked locked(instance->registryLock_);
  const auto found = instance->registry_.find(identifier);
  if (found == instance->registry_.end()) {
    NV_TRACE_CLEANUP(StatusCode::NotFound);
    return;
  }
  released = std::move(found->second);
  instance->registry_.erase(found);
  if (instance->registry_.empty()) instance->rulesLoaded_ = false;
}

bool YaraLib::RulesLoaded() {
  ReadLocked locked(registryLock_);
  return rulesLoaded_;
}

std::shared_ptr<const YaraRuleSet> YaraLib::Find(const std::string& identifier) {
  ReadLocked locked(registryLock_);
  const auto found = registry_.find(identifier);
  return found == registry_.end() ? nullptr : found->second;
}

std::vector<std::string> YaraLib::Identifiers() {
  ReadLocked locked(registryLock_);
  std::vector<std::string> identifiers;
  for (const auto& entry : registry_) identifiers.push_back(entry.first);
  return identifiers;
}
