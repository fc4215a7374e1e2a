#include "RawQuery.h"

#include <atomic>

#include "Log.h"
#include "Value.h"

namespace RawQuery {

using namespace FilterLib;

namespace {

std::atomic<DescendantListFunction> descendantHook{nullptr};
// Hook calls load lists that are parsed again on the same thread.
thread_local int descendantDepth = 0;

StatusCode Traced(StatusCode status) {
  NV_TRACE_RETURN(status);
  return status;
}

void LogOffending(const Value::Map& entry) {
  if (!Log::IsEnabled(LogError)) return;
  std::string json;
  entry.AppendJson(json);
  NV_LOG(LogError, "Offending filter: [%s]", json.c_str());
}

bool IsRegex(ComparisonOperator comparison) {
  return comparison == COMPARISON_REGEX_CASED || comparison == COMPARISON_REGEX_CASELESS;
}

StatusCode CallHook(DescendantListFunction hook, const Value::Map& document, uint64_t position,
                    std::vector<std::string>& keys) {
  if (descendantDepth >= kMaxDescendantDepth) {
    NV_LOG(LogError, "Malformed filter list - descendant lists nested deeper than %d in filter [%zu]",
           kMaxDescendantDepth, static_cast<size_t>(position));
    return Traced(StatusCode::TooBig);
  }
  std::string key;
  ++descendantDepth;
  const StatusCode status = hook(document, key);
  --descendantDepth;
  if (status != StatusCode::Success) return Traced(status);
  keys.push_back(std::move(key));
  return StatusCode::Success;
}

// Success and taken set when the entry is a descendant entry that the hook resolved.
StatusCode ParseDescendant(const Value::Map& entry, uint64_t position, std::vector<FilterEntry>& out,
                           bool& taken) {
  taken = false;
  const DescendantListFunction hook = descendantHook.load();
  if (hook == nullptr) return StatusCode::Success;
  std::string type;
  if (entry.GetString("type", type) != StatusCode::Success) return StatusCode::Success;
  ComparisonOperator comparison;
  if (type == "descendent_of")
    comparison = COMPARISON_DESCENDENT_OF;
  else if (type == "not_descendent_of")
    comparison = COMPARISON_NOT_DESCENDENT_OF;
  else
    return StatusCode::Success;
  const Value::Ptr* value = entry.Find("value");
  if (value == nullptr || *value == nullptr) return Traced(StatusCode::InvalidState);
  std::vector<std::string> keys;
  if ((*value)->GetType() == Value::Type::Map) {
    Value::Map document;
    if (StatusCode status = entry.GetMap("value", document); status != StatusCode::Success)
      return Traced(status);
    if (StatusCode status = CallHook(hook, document, position, keys); status != StatusCode::Success)
      return status;
  } else if ((*value)->GetType() == Value::Type::Vector) {
    size_t count = 0;
    if (StatusCode status = entry.GetVectorSize("value", count); status != StatusCode::Success)
      return Traced(status);
    for (size_t i = 0; i < count; ++i) {
      Value::Map document;
      if (StatusCode status = entry.GetMapFromArray("value", i, document);
          status != StatusCode::Success)
        return Traced(status);
      if (StatusCode status = CallHook(hook, document, position, keys);
          status != StatusCode::Success)
        return status;
    }
  } else {
    return StatusCode::Success;
  }
  out.push_back(FilterEntry{comparison, {}, std::move(keys), {}, true});
  taken = true;
  return StatusCode::Success;
}

StatusCode ParseNested(const Value::Map& entry, uint64_t position, FilterEntry& out) {
  size_t count = 0;
  if (StatusCode status = entry.GetVectorSize("entries", count); status != StatusCode::Success) {
    NV_LOG(LogError, "Malformed filter list - error parsing nested entries for filter [%zu]",
           static_cast<size_t>(position));
    return Traced(status);
  }
  const auto at = static_cast<size_t>(position);
  for (size_t j = 0; j < count; ++j) {
    Value::Map nested;
    if (StatusCode status = entry.GetMapFromArray("entries", j, nested);
        status != StatusCode::Success) {
      NV_LOG(LogError,
             "Malformed filter list - error parsing nested entry for filter [%zu] nested entry [%zu]",
             at, j);
      return Traced(status);
    }
    std::string type;
    if (StatusCode status = nested.GetString("type", type); status != StatusCode::Success) {
      NV_LOG(LogError,
             "Malformed filter list - error parsing type for filter [%zu] nested entry [%zu]", at, j);
      return Traced(status);
    }
    FilterEntry parsed;
    if (StatusCode status = nested.GetString("field", parsed.field); status != StatusCode::Success) {
      NV_LOG(LogError,
             "Malformed filter list - error parsing field for filter [%zu] nested entry [%zu]", at,
             j);
      return Traced(status);
    }
    parsed.comparison = RulqLib::FilterLibCompat::ParseComparison(type);
    switch (parsed.comparison) {
      case COMPARISON_INVALID:
        return Traced(StatusCode::InvalidState);
      case COMPARISON_REGEX_CASED:
      case COMPARISON_REGEX_CASELESS:
        NV_LOG(LogError, "Malformed filter list - no regex filters within nested fields");
        return Traced(StatusCode::InvalidInput);
      case COMPARISON_NESTED:
        NV_LOG(LogError, "Malformed filter list - double nesting in filter [%zu] nested entry [%zu]",
               at, j);
        return Traced(StatusCode::InvalidState);
      case COMPARISON_DESCENDENT_OF:
      case COMPARISON_NOT_DESCENDENT_OF:
      case COMPARISON_EXISTS:
      case COMPARISON_DOES_NOT_EXIST:
        return Traced(StatusCode::UnexpectedFailure);
      default:
        break;
    }
    if (ParseValues(nested, parsed.values, parsed.comparison) != StatusCode::Success) {
      NV_LOG(LogError,
             "Malformed filter list - invalid values in filter [%zu] nested entry [%zu]", at, j);
      return Traced(StatusCode::InvalidState);
    }
    out.nested.push_back(std::move(parsed));
  }
  return StatusCode::Success;
}

StatusCode ParseEntry(const Value::Map& entry, uint64_t position, std::vector<FilterEntry>& out) {
  const auto at = static_cast<size_t>(position);
  std::string op;
  const bool hasOperator = entry.GetString("operator", op) == StatusCode::Success;
  if (hasOperator && (op == "exists" || op == "does_not_exist")) {
    FilterEntry parsed;
    if (StatusCode status = entry.GetString("field", parsed.field); status != StatusCode::Success) {
      NV_LOG(LogError, "Malformed filter list - error parsing entry field for filter [%zu]", at);
      LogOffending(entry);
      return Traced(status);
    }
    parsed.comparison = op == "exists" ? COMPARISON_EXISTS : COMPARISON_DOES_NOT_EXIST;
    out.push_back(std::move(parsed));
    return StatusCode::Success;
  }
  bool taken = false;
  if (StatusCode status = ParseDescendant(entry, position, out, taken); status != StatusCode::Success)
    return status;
  if (taken) return StatusCode::Success;

  std::string type;
  if (StatusCode status = entry.GetString("type", type); status != StatusCode::Success) {
    NV_LOG(LogError, "Malformed filter list - error parsing entry type for filter [%zu]", at);
    LogOffending(entry);
    return Traced(status);
  }
  FilterEntry parsed;
  if (StatusCode status = entry.GetString("field", parsed.field); status != StatusCode::Success) {
    NV_LOG(LogError, "Malformed filter list - error parsing entry field for filter [%zu]", at);
    LogOffending(entry);
    return Traced(status);
  }
  parsed.comparison = RulqLib::FilterLibCompat::ParseComparison(type);
  if (IsHostNameField(parsed.field)) {
    if (parsed.comparison == COMPARISON_EXACT_CASED) parsed.comparison = COMPARISON_EXACT_CASELESS;
    if (parsed.comparison == COMPARISON_WILDCARD_CASED)
      parsed.comparison = COMPARISON_WILDCARD_CASELESS;
  }
  switch (parsed.comparison) {
    case COMPARISON_INVALID:
      return Traced(StatusCode::InvalidState);
    case COMPARISON_NESTED:
      if (StatusCode status = ParseNested(entry, position, parsed); status != StatusCode::Success)
        return status;
      out.push_back(std::move(parsed));
      return StatusCode::Success;
    case COMPARISON_DESCENDENT_OF:
    case COMPARISON_NOT_DESCENDENT_OF:
    case COMPARISON_EXISTS:
    case COMPARISON_DOES_NOT_EXIST:
      return Traced(StatusCode::UnexpectedFailure);
    default:
      break;
  }
  if (!hasOperator) {
    if (StatusCode status = entry.GetString("operator", op); status != StatusCode::Success) {
      NV_LOG(LogError, "Malformed filter list - error parsing entry operator for filter [%zu]", at);
      return Traced(status);
    }
  }
  if (op == "included") {
    parsed.included = true;
  } else if (op == "excluded") {
    parsed.included = false;
  } else {
    NV_LOG(LogError, "Malformed filter list - unsupported entry operator [%s] for filter [%zu]",
           op.c_str(), at);
    return Traced(StatusCode::NotSupported);
  }
  if (StatusCode status = ParseValues(entry, parsed.values, parsed.comparison);
      status != StatusCode::Success)
    return Traced(status);
  out.push_back(std::move(parsed));
  return StatusCode::Success;
}

}  // namespace

void SetDescendantListHook(DescendantListFunction hook) { descendantHook.store(hook); }
DescendantListFunction DescendantListHook() { return descendantHook.load(); }

StatusCode Parse(const Value::Map& filter, uint64_t position, Filter& out) {
  std::string type;
  if (StatusCode status = filter.GetString("type", type); status != StatusCode::Success) {
    NV_LOG(LogError, "Malformed filter list - error parsing entry type for filter [%zu]",
           static_cast<size_t>(position));
    return Traced(status);
  }
  if (type != "simple") return Traced(StatusCode::InvalidState);
  if (filter.GetString("id", out.name) != StatusCode::Success)
    out.name = "entry_" + std::to_string(position);
  size_t count = 0;
  if (filter.GetVectorSize("entries", count) != StatusCode::Success) count = 0;
  std::vector<FilterEntry> entries;
  size_t regexCount = 0;
  for (size_t i = 0; i < count; ++i) {
    Value::Map entry;
    if (StatusCode status = filter.GetMapFromArray("entries", i, entry);
        status != StatusCode::Success)
      return Traced(status);
    if (StatusCode status = ParseEntry(entry, position, entries); status != StatusCode::Success)
      return status;
    if (IsRegex(entries.back().comparison)) ++regexCount;
  }
  if (count > 0 && regexCount == count) return Traced(StatusCode::InvalidState);
  out.entries = std::move(entries);
  return StatusCode::Success;
}

StatusCode ParseValues(const Value::Map& entry, std::vector<std::string>& values,
                       ComparisonOperator comparison) {
  const Value::Ptr* value = entry.Find("value");
  if (value == nullptr) return Traced(StatusCode::InvalidState);
  const bool isArray = *value != nullptr && (*value)->GetType() == Value::Type::Vector;
  values.clear();
  if (comparison == COMPARISON_HASH_CASELESS || comparison == COMPARISON_HASH_CASED) {
    std::string salt;
    if (entry.GetBytesString("salt", salt) != StatusCode::Success) salt.clear();
    const auto& mask = HashSaltMask();
    if (salt.size() < mask.size()) salt.resize(mask.size(), '\0');
    for (size_t i = 0; i < mask.size(); ++i)
      salt[i] = static_cast<char>(static_cast<uint8_t>(salt[i]) ^ mask[i]);
    uint32_t length = 0;
    int32_t start = 0;
    if (entry.GetU32("length", length) != StatusCode::Success) length = 0;
    if (entry.GetS32("start", start) != StatusCode::Success) start = 0;
    values.push_back(std::move(salt));
    values.push_back(std::to_string(start));
    values.push_back(std::to_string(length));
    auto appendDigest = [&values](const std::string& digest) {
      std::string hex;
      AppendHex(hex, digest);
      values.push_back(std::move(hex));
    };
    std::string digest;
    if (isArray) {
      size_t count = 0;
      if (entry.GetVectorSize("value", count) != StatusCode::Success) count = 0;
      for (size_t i = 0; i < count; ++i)
        if (entry.GetArrayBytes("value", i, digest) == StatusCode::Success) appendDigest(digest);
    } else if (entry.GetBytesString("value", digest) == StatusCode::Success) {
      appendDigest(digest);
    }
    return StatusCode::Success;
  }
  if (isArray) {
    if (StatusCode status = entry.GetStringVector("value", values); status != StatusCode::Success) {
      values.clear();
      return Traced(status);
    }
    return StatusCode::Success;
  }
  std::string text;
  if (StatusCode status = entry.GetString("value", text); status != StatusCode::Success)
    return Traced(status);
  values.push_back(std::move(text));
  return StatusCode::Success;
}

}  // namespace RawQuery
