#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "StatusCode.h"

namespace RulqLib::Types {

// The primitive result types; the numbers are the codes the type model uses.
enum class PrimitiveTypeInfo : int32_t {
  Boolean = 0,
  Double = 1,
  Null = 2,
  SignedInteger = 3,
  UnsignedInteger = 4,
  String = 5,
};

struct TypeInfo;
using FieldMap = std::map<std::string, TypeInfo>;

// The static type of an expression or schema field. Copies share the nested records, which
// are never changed once built; Clone and MergeFrom work on records of their own.
struct TypeInfo {
  enum Kind : int32_t { Array = 0, Object = 1, Primitive = 2 };

  PrimitiveTypeInfo primitive = PrimitiveTypeInfo::Null;
  int32_t kind = Primitive;
  std::shared_ptr<TypeInfo> elementType;
  std::shared_ptr<FieldMap> fields;

  static TypeInfo MakePrimitive(PrimitiveTypeInfo code);
  // The caller's map is left empty.
  static TypeInfo MakeObject(FieldMap&& members);
  static TypeInfo MakeArray(TypeInfo&& element);

  bool IsPrimitive(PrimitiveTypeInfo code) const { return kind == Primitive && primitive == code; }

  static std::string ToString(const TypeInfo& type);
  static bool Equals(const TypeInfo& a, const TypeInfo& b);
  static StatusCode Unify(const TypeInfo& a, const TypeInfo& b, PrimitiveTypeInfo& out);
  static StatusCode GetPrimitive(const TypeInfo& type, PrimitiveTypeInfo& out);
  static StatusCode GetElementType(const TypeInfo& type, TypeInfo& out);
  // A missing name fails silently: callers probe for members and report themselves.
  static StatusCode GetFieldType(const TypeInfo& type, const std::string& name, TypeInfo& out);
  static TypeInfo Clone(const TypeInfo& source);
  // This becomes the type that values of both types may have.
  void MergeFrom(const TypeInfo& other);
};

}  // namespace RulqLib::Types
