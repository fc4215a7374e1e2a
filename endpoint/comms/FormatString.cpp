#define PCRE2_CODE_UNIT_WIDTH 8
#include "FormatString.h"

#include <pcre2.h>

#include <mutex>
#include <shared_mutex>

#include "Entry.h"
#include "Log.h"
#include "StartupTables.h"
#include "TraceStatus.h"
#include "Value.h"

namespace {

constexpr const char* kReferencePattern = "\\%\\{\\[(.+?)\\]\\}";

struct ReferencePattern {
  std::shared_mutex lock;
  pcre2_code* code = nullptr;
};

ReferencePattern& Pattern() {
  static auto* pattern = new ReferencePattern();
  return *pattern;
}

StatusCode Traced(StatusCode status) {
  NV_TRACE_CLEANUP(status);
  return status;
}

std::string EngineMessage(int code) {
  PCRE2_UCHAR buffer[256];
  pcre2_get_error_message(code, buffer, sizeof buffer);
  return reinterpret_cast<const char*>(buffer);
}

// Whole match and first group of each match, left to right without overlap; false when a
// problem of the search means nothing collected may be trusted.
bool CollectMatches(pcre2_code* code, const std::string& text, std::vector<std::string>& out) {
  pcre2_match_data* data = pcre2_match_data_create_from_pattern(code, nullptr);
  if (data == nullptr) return false;
  const auto* subject = reinterpret_cast<PCRE2_SPTR>(text.data());
  size_t start = 0;
  bool ok = true;
  bool first = true;
  while (start <= text.size()) {
    const int result = pcre2_match(code, subject, text.size(), start, 0, data, nullptr);
    if (result == PCRE2_ERROR_NOMATCH) {
      if (first) NV_LOG(LogTrace, "pcre_match returned no results, trying again with updated options");
      break;
    }
    first = false;
    if (result < 0) {
      NV_LOG(LogDebug, "Failed to match regex %s, error %d: %s", kReferencePattern, result,
             EngineMessage(result).c_str());
      ok = false;
      break;
    }
    if (result == 0 || result > 2) {
      NV_LOG(LogDebug, "Too many results for %s, %d out of %d", kReferencePattern, result, 2);
      NV_TRACE_CLEANUP(StatusCode::TooBig);
      ok = false;
      break;
    }
    const PCRE2_SIZE* offsets = pcre2_get_ovector_pointer(data);
    for (int group = 0; group < 2; ++group) {
      const PCRE2_SIZE from = offsets[2 * group];
      const PCRE2_SIZE to = offsets[2 * group + 1];
      if (group >= result || from == PCRE2_UNSET) {
        out.emplace_back();
      } else if (to < from) {
        NV_TRACE_CLEANUP(StatusCode::NotSupported);
        ok = false;
        break;
      } else {
        out.emplace_back(text, from, to - from);
      }
    }
    if (!ok) break;
    // The pattern never matches empty, so the next search starts behind this match.
    start = offsets[1];
  }
  pcre2_match_data_free(data);
  return ok;
}

}  // namespace

StatusCode FormatString::Parse(const std::string& configured) {
  ReferencePattern& pattern = Pattern();
  std::unique_lock<std::shared_mutex> locked(pattern.lock);
  if (configured.empty()) return Traced(StatusCode::InvalidConfiguration);
  text = configured;
  if (pattern.code == nullptr) {
    int error = 0;
    PCRE2_SIZE offset = 0;
    pattern.code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(kReferencePattern),
                                 PCRE2_ZERO_TERMINATED, 0, &error, &offset, nullptr);
    if (pattern.code == nullptr) return Traced(StatusCode::UnexpectedFailure);
  }
  std::vector<std::string> collected;
  if (!CollectMatches(pattern.code, text, collected)) collected.clear();
  if (collected.empty()) NV_TRACE_SET(StatusCode::NotFound);
  if (collected.size() % 2 != 0) {
    NV_LOG(LogError, "%s: %s format string error",
           StatusCode::GetName(StatusCode::InvalidDrumletsFormatString), text.c_str());
    return Traced(StatusCode::InvalidDrumletsFormatString);
  }
  for (size_t i = 0; i < collected.size(); i += 2)
    fields.push_back(FieldReference{collected[i], collected[i + 1]});
  parsed = true;
  return StatusCode::Success;
}

StatusCode FormatString::Resolve(const Value::Map& document, std::string& out) const {
  if (!parsed) return Traced(StatusCode::InvalidValue);
  out = text;
  for (const FieldReference& field : fields) {
    std::string value;
    const StatusCode status = Entry::GetStringAtPath(document, field.path, value);
    if (status != StatusCode::Success) return Traced(status);
    if (field.placeholder.empty()) return Traced(StatusCode::InvalidInput);
    for (size_t at = out.find(field.placeholder); at != std::string::npos;
         at = out.find(field.placeholder, at + value.size())) {
      out.replace(at, field.placeholder.size(), value);
    }
  }
  return StatusCode::Success;
}

const char* TopicConditionName(TopicCondition condition) {
  const auto index = static_cast<uint32_t>(condition);
  if (condition == TopicCondition::None) return "";
  return index >= 2 && index <= 4 ? KafkaOutputVocabulary::TopicConditionOperators[index - 2]
                                  : KafkaOutputVocabulary::CompressionCodecs[4];
}

namespace KafkaTopicResolver {

std::string ResolveDefault(const std::shared_ptr<KafkaTopic>& defaultTopic) {
  if (defaultTopic && defaultTopic->fields.empty()) return defaultTopic->text;
  NV_LOG(LogInfo, "Failed to resolve default topic, using fallback: %s",
         "norvane-tessary-default-topic");
  return "norvane-tessary-default-topic";
}

StatusCode Resolve(const std::shared_ptr<KafkaTopic>& defaultTopic, const KafkaTopicList& rules,
                   const Value::Map& document, std::string& out) {
  const KafkaTopic* selected = defaultTopic.get();
  if (document.Size() == 0) return Traced(StatusCode::AnInvalidOrCorruptedDocumentWasFoundInTheStore);
  for (const auto& rule : rules) {
    std::string value;
    if (Entry::GetStringAtPath(document, rule->field, value) != StatusCode::Success) continue;
    bool matched = false;
    switch (rule->condition) {
      case TopicCondition::Equals:
        matched = value == rule->value;
        break;
      case TopicCondition::Contains:
        matched = value.find(rule->value) != std::string::npos;
        break;
      case TopicCondition::Regexp: {
        int pairs = 0;
        matched = rule->regex->IsMatch(value.data(), value.size(), pairs) == StatusCode::Success;
        break;
      }
      default:
        return Traced(StatusCode::UnexpectedFailure);
    }
    if (matched) {
      selected = rule.get();
      break;
    }
  }
  if (selected == nullptr) return Traced(StatusCode::InvalidKafkaTopic);
  const StatusCode status = selected->Resolve(document, out);
  if (status != StatusCode::Success) NV_TRACE_SET(status);
  NV_LOG(LogTrace, "Resolved kafka topic: %s", out.c_str());
  return status;
}

}  // namespace KafkaTopicResolver
