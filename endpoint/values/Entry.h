#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "Value.h"

// Single values read out of a document by a dotted path with list indices, such as
// "inputs[0].policy.linux.advanced". The result is written only when the whole path resolves;
// a map result is the document's own sub-map, not a copy.
namespace Entry {

inline StatusCode GetStringAtPath(const Value::Map& doc, std::string_view path, std::string& out) {
  return doc.GetAtPath(path, out);
}

inline StatusCode GetBoolAtPath(const Value::Map& doc, std::string_view path, bool& out) {
  return doc.GetAtPath(path, out);
}

inline StatusCode GetU32AtPath(const Value::Map& doc, std::string_view path, uint32_t& out) {
  return doc.GetAtPath(path, out);
}

inline StatusCode GetU64AtPath(const Value::Map& doc, std::string_view path, uint64_t& out) {
  return doc.GetAtPath(path, out);
}

inline StatusCode GetDoubleAtPath(const Value::Map& doc, std::string_view path, double& out) {
  return doc.GetAtPath(path, out);
}

inline StatusCode GetMapAtPath(const Value::Map& doc, std::string_view path, Value::Map& out) {
  return doc.GetAtPath(path, out);
}

}  // namespace Entry
