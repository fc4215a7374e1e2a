#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <string>
#include <unordered_set>

#include "Environment.h"
#include "Log.h"
#include "PolicyWords.h"
#include "RulesEngine.h"
#include "TraceStatus.h"
#include "Value.h"
#include "Version.h"

namespace RulesEngine {

namespace {

constexpr const char* kAgentVersion = "8.19.25";

using PolicyWords::TrueFalse;

int CompareVersions(const Version& a, const Version& b) {
  if (a.major != b.major) return a.major < b.major ? -1 : 1;
  if (a.minor != b.minor) return a.minor < b.minor ? -1 : 1;
  if (a.patch != b.patch) return a.patch < b.patch ? -1 : 1;
  return 0;
}

std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char* format, ...) {
  char text[1024];
  va_list args;
  va_start(args, format);
  vsnprintf(text, sizeof(text), format, args);
  va_end(args);
  return text;
}

// Only a text value: the value reader would also turn a number into text.
bool GetText(const Value::Map& object, const char* key, std::string& out) {
  const Value::Ptr* value = object.Find(key);
  if (value == nullptr || !*value || (*value)->GetType() != Value::Type::String) return false;
  return (*value)->GetString(out) == StatusCode::Success;
}

const Value::Base* OfType(const Value::Map& object, const char* key, Value::Type type) {
  const Value::Ptr* value = object.Find(key);
  if (value == nullptr || !*value || (*value)->GetType() != type) return nullptr;
  return value->get();
}

bool GetFlag(const Value::Map& object, const char* key, bool& out) {
  const Value::Base* value = OfType(object, key, Value::Type::Bool);
  return value != nullptr && value->GetBool(out) == StatusCode::Success;
}

bool GetUnsigned(const Value::Map& object, const char* key, uint64_t& out) {
  const Value::Base* value = OfType(object, key, Value::Type::U64);
  return value != nullptr && value->GetU64(out) == StatusCode::Success;
}

struct RuleBuild {
  const Value::Map& object;
  uint8_t kind;
  int32_t mode;
  bool reputationAllowed;
  std::string message;
};

// Version window: NotFound for a non-text bound, InvalidVersion outside the window.
StatusCode CheckVersions(RuleBuild& build, const Version& agent) {
  struct Bound {
    const char* key;
    int refusedWhen;
    const char* relation;
  };
  static const Bound kBounds[] = {{"max_endpoint_version", 1, ">"},
                                  {"min_endpoint_version", -1, "<"}};
  for (const Bound& bound : kBounds) {
    if (!build.object.Contains(bound.key)) continue;
    std::string text;
    if (!GetText(build.object, bound.key, text)) {
      build.message = Format("Required field '%s' not found in rule", bound.key);
      return StatusCode::NotFound;
    }
    Version version;
    if (const StatusCode status = Version::Parse(text, version); status != StatusCode::Success)
      return status;
    if (CompareVersions(agent, version) == bound.refusedWhen) {
      NV_LOG(LogDebug, "Failed to initialize rule due to '%s' mismatch %s %s %s", bound.key,
             kAgentVersion, bound.relation, text.c_str());
      return StatusCode::InvalidVersion;
    }
  }
  return StatusCode::Success;
}

StatusCode CheckFormatString(RuleBuild& build, const std::string& id) {
  if (!build.object.Contains("format_string")) return StatusCode::Success;
  Value::Vector* entries = nullptr;
  if (const StatusCode status = build.object.GetVector("format_string", entries);
      status != StatusCode::Success) {
    return status;
  }
  for (const Value::Ptr& element : entries->Elements()) {
    const auto* entry = element && element->GetType() == Value::Type::Map
                            ? static_cast<const Value::Map*>(element.get())
                            : nullptr;
    if (entry != nullptr &&
        (entry->Contains("text") || (entry->Contains("state") && entry->Contains("field")))) {
      continue;
    }
    std::string json;
    if (element) element->AppendJson(json);
    build.message = "Invalid FormatString entry for rule:\n  id:    " + id + "\n  entry: " + json;
    return StatusCode::InvalidRuleFormatString;
  }
  return StatusCode::Success;
}

bool ParseAction(const Value::Ptr& element, RuleAction& action) {
  if (!element || element->GetType() != Value::Type::Map) return false;
  const auto& object = static_cast<const Value::Map&>(*element);
  std::string name;
  if (!GetText(object, "action", name)) return false;
  if (name == "kill_process") {
    bool tree = false;
    GetFlag(object, "tree", tree);
    action.kind = tree ? RuleAction::KillProcessTree : RuleAction::KillProcess;
  } else if (name == "rollback") {
    action.kind = RuleAction::Rollback;
  } else {
    return false;
  }
  uint64_t state = 0;
  if (!GetUnsigned(object, "state", state) || state > UINT32_MAX ||
      !GetText(object, "field", action.field)) {
    return false;
  }
  action.state = static_cast<uint32_t>(state);
  action.entry = std::make_shared<Value::Map>();
  action.entry->CopyFrom(object);
  return true;
}

StatusCode ParseActions(RuleBuild& build, const std::string& id, BehaviorRule& rule) {
  static const struct {
    const char* key;
    bool required;
  } kLists[] = {{"actions", true}, {"optional_actions", false}};
  for (const auto& list : kLists) {
    if (!build.object.Contains(list.key)) continue;
    Value::Vector* entries = nullptr;
    if (const StatusCode status = build.object.GetVector(list.key, entries);
        status != StatusCode::Success) {
      return status;
    }
    for (size_t i = 0; i < entries->Size(); ++i) {
      auto action = std::make_shared<RuleAction>();
      if (ParseAction(entries->Elements()[i], *action)) {
        rule.actions.push_back(std::move(action));
        continue;
      }
      if (list.required) {
        build.message =
            Format("failed to parse response action at index %zu for rule id: %s", i, id.c_str());
        return StatusCode::InvalidRuleResponseAction;
      }
      NV_LOG(LogDebug, "Optional action at index %zu for rule id %s is not supported", i,
             id.c_str());
    }
  }
  if (!rule.actions.empty())
    NV_LOG(LogDebug, "Parsed response actions for rule id: %s", id.c_str());
  return StatusCode::Success;
}

StatusCode BuildRule(RuleBuild& build, std::shared_ptr<BehaviorRule>& out) {
  Version agent;
  if (Version::Parse(kAgentVersion, agent) != StatusCode::Success)
    NV_RETURN_TRACED(StatusCode::UnexpectedFailure);
  if (const StatusCode status = CheckVersions(build, agent); status != StatusCode::Success)
    return status;
  uint64_t promote = 0;
  if (!GetUnsigned(build.object, "promote", promote)) promote = 0;
  const Value::Ptr* ruleValue = build.object.Find("rule");
  if (ruleValue == nullptr || !*ruleValue || (*ruleValue)->GetType() != Value::Type::Map) {
    build.message = "Required field 'rule' not found in rule";
    return StatusCode::NotFound;
  }
  const auto& ruleObject = static_cast<const Value::Map&>(**ruleValue);
  auto rule = std::make_shared<BehaviorRule>();
  if (!GetText(ruleObject, "id", rule->id)) {
    build.message = "Required field 'rule.id' not found in rule";
    return StatusCode::NotFound;
  }
  if (!GetText(ruleObject, "name", rule->name)) {
    build.message = "Required field 'rule.name' not found in rule";
    return StatusCode::NotFound;
  }
  if (!GetText(build.object, "query", rule->query)) {
    build.message = "Required field 'query' not found in rule";
    return StatusCode::NotFound;
  }
  if (rule->query.size() > kMaxQueryBytes) {
    build.message = Format("Query of rule id %s is %zu bytes long, more than %zu", rule->id.c_str(),
                           rule->query.size(), kMaxQueryBytes);
    return StatusCode::InvalidInput;
  }
  if (!GetFlag(build.object, "reputation", rule->reputation)) rule->reputation = false;
  if (rule->reputation && !build.reputationAllowed) {
    NV_LOG(LogDebug, "Ignoring reputation rule %s because reputation is disabled",
           rule->name.c_str());
    return StatusCode::InvalidVersion;
  }
  if (const StatusCode status = CheckFormatString(build, rule->id); status != StatusCode::Success)
    return status;
  if (const StatusCode status = ParseActions(build, rule->id, *rule);
      status != StatusCode::Success) {
    return status;
  }
  rule->kind = build.kind;
  rule->entry = std::make_shared<Value::Map>();
  rule->entry->CopyFrom(build.object);
  rule->mode = build.mode;
  rule->promote = promote;
  NV_LOG(LogDebug, "Successfully compiled rule:");
  NV_LOG(LogDebug, "  id:    %s", rule->id.c_str());
  NV_LOG(LogDebug, "  type:  %s", ArtifactKindName(build.kind));
  NV_LOG(LogDebug, "  name:  %s", rule->name.c_str());
  NV_LOG(LogDebug, "  reputation: %s", TrueFalse(rule->reputation));
  out = std::move(rule);
  return StatusCode::Success;
}

void Fail(ResponseEntry& entry, std::string message) {
  entry.message = std::move(message);
  entry.status = PolicyResponseStatus::Failure;
}

}  // namespace

const char* ArtifactKindName(uint8_t kind) {
  switch (kind) {
    case Production:
      return "production";
    case Diagnostic:
      return "diagnostic";
    default:
      return "";
  }
}

StatusCode Engine::LoadRules(const std::string& content, uint8_t kind, int32_t mode,
                             ResponseEntry& entry) {
  if (content.empty() || kind == 0) {
    entry.status = PolicyResponseStatus::Failure;
    NV_RETURN_TRACED(StatusCode::InvalidParameter);
  }
  if (content.size() > kMaxArtifactBytes) {
    Fail(entry, Format("Behavior protection artifact is %zu bytes long, more than %zu",
                       content.size(), kMaxArtifactBytes));
    NV_LOG(LogError, "%s", entry.message.c_str());
    NV_RETURN_TRACED(StatusCode::InvalidInput);
  }
  Value::Map document;
  // The rules keep parts of the document after the artifact is gone: no views into it.
  if (const StatusCode status = document.ParseJsonBytes(content.data(), content.size(), false);
      status != StatusCode::Success) {
    Fail(entry, "Failed to process behavior protection artifact json");
    NV_RETURN_TRACED(status);
  }
  Value::Vector* rules = nullptr;
  if (const StatusCode status = document.GetVector("rules", rules); status != StatusCode::Success) {
    Fail(entry, "Unable to get size of rules array");
    NV_RETURN_TRACED(status);
  }
  if (rules->Size() > kMaxRules) {
    Fail(entry, Format("Behavior protection artifact holds %zu rules, more than %zu", rules->Size(),
                       kMaxRules));
    NV_LOG(LogError, "%s", entry.message.c_str());
    NV_RETURN_TRACED(StatusCode::InvalidInput);
  }
  size_t total = rules->Size();
  size_t enabled = 0;
  RuleSet loaded;
  const bool reputationAllowed = savedReputation_.load() || savedSampleCollection_.load();
  for (size_t index = 0; index < rules->Size(); ++index) {
    const Value::Ptr& element = rules->Elements()[index];
    if (!element || element->GetType() != Value::Type::Map) {
      NV_LOG(LogError, "Failed to retrieve spRule at index %zu", index);
      continue;
    }
    const auto& object = static_cast<const Value::Map&>(*element);
    std::string name;
    object.GetAtPath("rule.name", name);
    RuleBuild build{object, kind, mode, reputationAllowed, {}};
    std::shared_ptr<BehaviorRule> rule;
    const StatusCode built = BuildRule(build, rule);
    if (built != StatusCode::Success) {
      std::string id;
      object.GetAtPath("rule.id", id);
      bool reputation = false;
      GetFlag(object, "reputation", reputation);
      if (!build.message.empty()) NV_LOG(LogError, "%s", build.message.c_str());
      NV_LOG(LogDebug, "Failed to compile query:");
      NV_LOG(LogDebug, "  id:    %s", id.c_str());
      NV_LOG(LogDebug, "  type:  %s", ArtifactKindName(kind));
      NV_LOG(LogDebug, "  name:  %s", name.c_str());
      NV_LOG(LogDebug, "  error: %s", build.message.c_str());
      NV_LOG(LogDebug, "  reputation: %s", TrueFalse(reputation));
      if (built == StatusCode::InvalidVersion) {
        --total;
      } else {
        NV_LOG(LogError, "Failed to initialize rule at index %zu: %s", index, name.c_str());
      }
      continue;
    }
    // The environment would keep the first query under the id and report its matches as the
    // second rule's: a repeated id is refused before it is compiled.
    if (loaded.count(rule->id) != 0) {
      NV_LOG(LogError,
             "Duplicate rule id %s at index %zu refused; the first rule with this id "
             "stays",
             rule->id.c_str(), index);
      continue;
    }
    NV_LOG(LogDebug, "Compiling query for %s rule id: %s", ArtifactKindName(kind),
           rule->id.c_str());
    StatusCode compiled = StatusCode::UnexpectedFailure;
    {
      WriteLocked locked(lock_);
      RulqLib::Environment* environment = EnvironmentOf(kind);
      if (environment == nullptr) {
        NV_TRACE_CLEANUP(StatusCode::UnexpectedFailure);
      } else {
        compiled = environment->AddRule(rule->query, rule->id);
        if (compiled == StatusCode::Success) compiled_[kind].fetch_add(1);
      }
    }
    if (compiled == StatusCode::InvalidVersion) {
      --total;
      continue;
    }
    if (compiled != StatusCode::Success) {
      NV_LOG(LogError, "Failed to initialize rule at index %zu: %s", index, name.c_str());
      continue;
    }
    loaded[rule->id] = std::move(rule);
    ++enabled;
  }
  std::shared_ptr<const Value::Map> status;
  {
    ReadLocked locked(lock_);
    status = currentStatus_;
  }
  for (auto& [id, rule] : loaded) rule->endpointStatus = status;
  {
    WriteLocked locked(lock_);
    ruleSets_[kind] = std::move(loaded);
  }
  entry.message = Format("Enabled %zu out of %zu %smalicious behavior rules", enabled, total,
                         kind == Diagnostic ? "diagnostic " : "");
  if (enabled != total) {
    entry.status = static_cast<double>(enabled) / static_cast<double>(total) > 0.7
                       ? PolicyResponseStatus::Warning
                       : PolicyResponseStatus::Failure;
  }
  return StatusCode::Success;
}

}  // namespace RulesEngine
