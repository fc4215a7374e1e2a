#include "GrpcLib.h"

#include <google/protobuf/struct.pb.h>

#include <cmath>

#include "TraceStatus.h"
#include "Value.h"

namespace GrpcLib {
namespace {

using google::protobuf::Value;

constexpr double kNoFractionBound = 4503599627370496.0;  // 2^52
constexpr double kU64End = 18446744073709551616.0;        // 2^64
constexpr double kS64Begin = -9223372036854775808.0;      // -2^63

enum class NumberKind { U64, S64, Double };

// Integers beyond 64 bits (and infinities) stay Double, so nothing is truncated.
NumberKind Classify(double x) {
  if (std::isnan(x) || std::isinf(x)) return NumberKind::Double;
  const bool integral = std::fabs(x) >= kNoFractionBound || std::floor(x) == x;
  if (!integral) return NumberKind::Double;
  if (x >= 0 || x == 0.0) return x < kU64End ? NumberKind::U64 : NumberKind::Double;
  return x >= kS64Begin ? NumberKind::S64 : NumberKind::Double;
}

void SetNumber(::Value::Map& target, const std::string& key, double x) {
  switch (Classify(x)) {
    case NumberKind::U64: target.SetU64(key, static_cast<uint64_t>(x == 0.0 ? 0.0 : x)); break;
    case NumberKind::S64: target.SetS64(key, static_cast<int64_t>(x)); break;
    case NumberKind::Double: target.SetDouble(key, x); break;
  }
}

void AppendNumber(::Value::Map& target, const std::string& key, double x) {
  switch (Classify(x)) {
    case NumberKind::U64: target.AppendU64(key, static_cast<uint64_t>(x == 0.0 ? 0.0 : x)); break;
    case NumberKind::S64: target.AppendS64(key, static_cast<int64_t>(x)); break;
    case NumberKind::Double: target.AppendDouble(key, x); break;
  }
}

StatusCode AppendList(const google::protobuf::ListValue& list, const std::string& key,
                      ::Value::Map& target) {
  for (const Value& element : list.values()) {
    switch (element.kind_case()) {
      case Value::KIND_NOT_SET: break;
      case Value::kNullValue: target.AppendNull(key); break;
      case Value::kNumberValue: AppendNumber(target, key, element.number_value()); break;
      case Value::kStringValue: target.AppendString(key, element.string_value()); break;
      case Value::kBoolValue: target.AppendBool(key, element.bool_value()); break;
      case Value::kStructValue: {
        ::Value::Map sub;
        const StatusCode status = StructToDocument(element.struct_value(), sub);
        if (status != StatusCode::Success) return status;
        target.AppendMap(key, sub);
        break;
      }
      case Value::kListValue: NV_RETURN_TRACED(StatusCode::UnexpectedFailure);
    }
  }
  return StatusCode::Success;
}

}  // namespace

StatusCode StructToDocument(const google::protobuf::Struct& source, ::Value::Map& target) {
  for (const auto& [key, value] : source.fields()) {
    switch (value.kind_case()) {
      case Value::kNullValue: target.SetNull(key); break;
      case Value::kNumberValue: SetNumber(target, key, value.number_value()); break;
      case Value::kStringValue: target.SetString(key, value.string_value()); break;
      case Value::kBoolValue: target.SetBool(key, value.bool_value()); break;
      case Value::kStructValue: {
        ::Value::Map sub;
        const StatusCode status = StructToDocument(value.struct_value(), sub);
        // Entries converted so far stay, nested ones included.
        target.MoveMapIn(key, sub);
        if (status != StatusCode::Success) return status;
        break;
      }
      case Value::kListValue: {
        const StatusCode status = AppendList(value.list_value(), key, target);
        if (status != StatusCode::Success) return status;
        break;
      }
      case Value::KIND_NOT_SET: NV_RETURN_TRACED(StatusCode::UnexpectedFailure);
    }
  }
  return StatusCode::Success;
}

}  // namespace GrpcLib
