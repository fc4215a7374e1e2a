#include <google/protobuf/struct.pb.h>

#include <cmath>
#include <cstddef>
#include <cstdint>

#include "GrpcLib.h"
#include "Value.h"

namespace {

using google::protobuf::Struct;
using google::protobuf::Value;

bool Refused(const Struct& s);

// NaN and infinities are kept as Double but their JSON text is null, which reads back as Null.
bool Portable(const Value& value) {
  switch (value.kind_case()) {
    case Value::kNumberValue: return std::isfinite(value.number_value());
    case Value::kStructValue:
      for (const auto& [key, field] : value.struct_value().fields())
        if (!Portable(field)) return false;
      return true;
    case Value::kListValue:
      for (const Value& element : value.list_value().values())
        if (!Portable(element)) return false;
      return true;
    default: return true;
  }
}

bool RefusedList(const google::protobuf::ListValue& list) {
  for (const Value& element : list.values()) {
    if (element.kind_case() == Value::kListValue) return true;
    if (element.kind_case() == Value::kStructValue && Refused(element.struct_value())) return true;
  }
  return false;
}

bool Refused(const Struct& s) {
  for (const auto& [key, value] : s.fields()) {
    switch (value.kind_case()) {
      case Value::KIND_NOT_SET: return true;
      case Value::kStructValue:
        if (Refused(value.struct_value())) return true;
        break;
      case Value::kListValue:
        if (RefusedList(value.list_value())) return true;
        break;
      default: break;
    }
  }
  return false;
}

}  // namespace

// A Struct is refused exactly when it holds a list in a list or a kindless value somewhere; an
// accepted one gives one key per field that is no list without kinded elements, and a document whose JSON reads
// back to the same document.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Struct source;
  if (!source.ParseFromArray(data, static_cast<int>(size))) return 0;
  ::Value::Map document;
  const StatusCode status = GrpcLib::StructToDocument(source, document);
  if ((status != 0) != Refused(source)) __builtin_trap();
  if (status != 0) return 0;
  size_t keys = 0;
  for (const auto& [key, value] : source.fields()) {
    bool stored = value.kind_case() != google::protobuf::Value::kListValue;
    for (const auto& element : value.list_value().values())
      stored = stored || element.kind_case() != google::protobuf::Value::KIND_NOT_SET;
    keys += stored ? 1 : 0;
  }
  if (document.Size() != keys) __builtin_trap();
  google::protobuf::Value whole;
  *whole.mutable_struct_value() = source;
  ::Value::Map again;
  if (again.ParseJson(document.ToJson()) != 0) __builtin_trap();
  if (Portable(whole) && again.Compare(document) != 0) __builtin_trap();
  return 0;
}
