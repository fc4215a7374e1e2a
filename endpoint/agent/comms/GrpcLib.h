#pragma once

#include "StatusCode.h"

namespace google::protobuf {
class Struct;
}
namespace Value {
class Map;
}

namespace GrpcLib {

// Converts a Struct into entries of target. Integral numbers become U64 or S64, others Double;
// a list directly inside a list, or a value without a kind, ends the whole conversion with
// UnexpectedFailure, also when met inside a nested Struct.
StatusCode StructToDocument(const google::protobuf::Struct& source, Value::Map& target);

}  // namespace GrpcLib
