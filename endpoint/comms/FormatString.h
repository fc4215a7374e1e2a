#pragma once

#include <memory>
#include <string>
#include <vector>

#include "Regex.h"
#include "StatusCode.h"

namespace Value {
class Map;
}

struct FieldReference {
  // As written, "%{[a.b]}".
  std::string placeholder;
  std::string path;
};

// A configured text with %{[dotted.path]} references, parsed once and resolved per document.
class FormatString {
 public:
  StatusCode Parse(const std::string& text);
  // Every reference replaced by the document's value as text.
  StatusCode Resolve(const Value::Map& document, std::string& out) const;

  std::string text;
  std::vector<FieldReference> fields;
  bool parsed = false;
};

enum class TopicCondition : uint32_t { None = 1, Equals = 2, Contains = 3, Regexp = 4 };
const char* TopicConditionName(TopicCondition condition);

// A topic template, guarded by a condition on one document field unless it is the default.
class KafkaTopic : public FormatString {
 public:
  TopicCondition condition = TopicCondition::None;
  std::string field;
  std::string value;
  std::shared_ptr<Regex> regex = std::make_shared<Regex>();
};

using KafkaTopicList = std::vector<std::shared_ptr<KafkaTopic>>;

namespace KafkaTopicResolver {

// The topic to use without a document: the default topic when it has no references.
std::string ResolveDefault(const std::shared_ptr<KafkaTopic>& defaultTopic);
StatusCode Resolve(const std::shared_ptr<KafkaTopic>& defaultTopic, const KafkaTopicList& rules,
                   const Value::Map& document, std::string& out);

}  // namespace KafkaTopicResolver
