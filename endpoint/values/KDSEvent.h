#pragma once

#include <cstdint>
#include <string>

namespace Value {
class Map;
}

// Single fields of the `event` object of a document under construction. Each creates the
// object when missing and reports a failure only as a trace line. A consumed string is moved
// into the document whenever it is stored.
namespace KDSEvent {

// Appended unless an equal element is there already; then the caller keeps the value.
void AddType(Value::Map& document, std::string& value);
void AddCategory(Value::Map& document, std::string& value);
// Removes every equal element; the array is written back only when one was removed.
void RemoveType(Value::Map& document, const std::string& value);
void SetId(Value::Map& document);
void SetCreated(Value::Map& document, int64_t seconds, uint64_t nanoseconds);
// The time already formatted, as `@timestamp` holds it.
void SetCreatedText(Value::Map& document, std::string&& text);
void SetRiskScore(Value::Map& document, uint32_t score);
void SetSeverity(Value::Map& document, uint32_t severity);
void SetOutcome(Value::Map& document, std::string& outcome);
void SetCode(Value::Map& document, std::string& code);

}  // namespace KDSEvent
