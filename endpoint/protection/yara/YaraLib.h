#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Mutex.h"
#include "RwLock.h"
#include "StatusCode.h"
#include "YaraMatch.h"

struct YR_RULES;
struct YR_RULE;
struct YR_SCAN_CONTEXT;

// One malware-signature artifact given to a load: its JSON text and the rule-set (namespace)
// name its rules are compiled under. The bytes are read only during the load.
struct SignatureArtifact {
  std::string_view content;
  std::string name;
};

// Names a loaded rule set: the artifacts' names sorted and joined with "|", and the same
// names each with ":" and the artifact's version.
struct YaraRuleSetKey {
  std::string identifier;
  std::string version;
  bool IsEmpty() const { return identifier.empty() && version.empty(); }
  bool operator==(const YaraRuleSetKey&) const = default;
};

// Compiled rules shared by the registry and every scan that runs them; the last holder frees
// them.
struct YaraRuleSet {
  YaraRuleSet() = default;
  ~YaraRuleSet();
  YaraRuleSet(const YaraRuleSet&) = delete;
  YaraRuleSet& operator=(const YaraRuleSet&) = delete;

  // (name, version) per artifact, in load order.
  std::vector<std::pair<std::string, std::string>> artifacts;
  std::string identifier;
  std::string version;
  YR_RULES* rules = nullptr;
};

// What a load keeps of one artifact before compiling.
struct YaraRuleRecord {
  std::string rules;
  std::string name;
  std::string version;
};

// The process-wide wrapper around libyara: rule sets loaded from signature artifacts into a
// registry, and scans of buffers with them.
class YaraLib {
 public:
  using LookupHook = StatusCode (*)(const std::string& sha256, const std::string& identifier,
                                    const std::string& version, YaraMatches& out);
  using StoreHook = StatusCode (*)(const std::string& sha256, const std::string& identifier,
                                   const std::string& version, const YaraMatches& matches);

  static constexpr int32_t kDefaultTimeoutMs = 750;
  static constexpr size_t kMaxStringMatches = 30;
  static constexpr size_t kMaxMatchData = 512;

  // The process-wide instance, nullptr until Create.
  static YaraLib* Get();
  // Creates the instance once; never destroyed.
  static YaraLib& Create();
  // Tests only: puts another instance (or none) in place and returns the one that was there.
  static YaraLib* ReplaceForTest(YaraLib* instance);

  // libyara's one-time initialisation: 0, or -5 when it fails.
  static StatusCode Initialize();

  // Compiles the rules of the artifacts that fit scanContext into one set and registers it
  // under its key, replacing a set of the same names. A failure keeps the registry and key
  // as they were and, for most failures, sets message.
  static StatusCode LoadRules(const std::vector<SignatureArtifact>& artifacts,
                              const std::string& scanContext, YaraRuleSetKey& key,
                              std::string& message);
  static void UnloadRules(const std::string& identifier);

  // Runs the registered set of key over data. Matches come highest severity first; a failed
  // scan gives none and stores nothing in the result cache. timeoutMs 0 (or less) is the
  // default.
  static StatusCode Scan(const void* data, uint64_t size, const std::string& label,
                         const YaraRuleSetKey& key, int32_t timeoutMs, bool fastMode,
                         bool useCache, YaraMatches& matches);

  static YaraRuleSetKey MakeRuleSetKey(const std::vector<YaraRuleRecord>& records);
  // The matches of one rule set, shared, not copied.
  static YaraMatches FilterMatchesByArtifact(const YaraMatches& matches, const std::string& name);

  static void OnCompilerMessage(int level, const char* fileName, int line, const YR_RULE* rule,
                                const char* message, void* userData);
  static int OnMatch(YR_SCAN_CONTEXT* context, int message, void* messageData, void* userData);

  // Set by the file cache at its start; nothing resets them.
  static std::atomic<LookupHook> ResultLookupHook;
  static std::atomic<StoreHook> ResultStoreHook;

  YaraLib() = default;
  YaraLib(const YaraLib&) = delete;
  YaraLib& operator=(const YaraLib&) = delete;

  bool RulesLoaded();
  // The registered identifiers, in order.
  std::vector<std::string> Identifiers();
  // The registered set, or nullptr.
  std::shared_ptr<const YaraRuleSet> Find(const std::string& identifier);

 private:
  std::map<std::string, std::shared_ptr<const YaraRuleSet>> registry_;
  RwLock registryLock_;
  bool rulesLoaded_ = false;
  int32_t defaultTimeoutMs_ = kDefaultTimeoutMs;
};
