#include "Types.h"

#include <vector>

#include "Log.h"

namespace RulqLib::Types {

namespace {

bool IsNumeric(PrimitiveTypeInfo code) {
  return code == PrimitiveTypeInfo::Double || code == PrimitiveTypeInfo::SignedInteger ||
         code == PrimitiveTypeInfo::UnsignedInteger;
}

}  // namespace

TypeInfo TypeInfo::MakePrimitive(PrimitiveTypeInfo code) {
  TypeInfo type;
  type.primitive = code;
  return type;
}

TypeInfo TypeInfo::MakeObject(FieldMap&& members) {
  TypeInfo type;
  type.kind = Object;
  type.fields = std::make_shared<FieldMap>(std::move(members));
  members.clear();
  return type;
}

TypeInfo TypeInfo::MakeArray(TypeInfo&& element) {
  TypeInfo type;
  type.kind = Array;
  type.elementType = std::make_shared<TypeInfo>(std::move(element));
  return type;
}

std::string TypeInfo::ToString(const TypeInfo& type) {
  std::string suffix;
  const TypeInfo* at = &type;
  while (at->kind == Array && at->elementType) {
    suffix += "[]";
    at = at->elementType.get();
  }
  switch (at->kind) {
    case Object:
      return "object{...}" + suffix;
    case Primitive:
      switch (at->primitive) {
        case PrimitiveTypeInfo::Boolean:
          return "boolean" + suffix;
        case PrimitiveTypeInfo::Double:
          return "double" + suffix;
        case PrimitiveTypeInfo::Null:
          return "null" + suffix;
        case PrimitiveTypeInfo::SignedInteger:
          return "signed integer" + suffix;
        case PrimitiveTypeInfo::UnsignedInteger:
          return "unsigned integer" + suffix;
        case PrimitiveTypeInfo::String:
          return "string" + suffix;
      }
      return "unknown" + suffix;
    default:
      NV_TRACE_CLEANUP(StatusCode::UnexpectedFailure);
      return "invalid type" + suffix;
  }
}

bool TypeInfo::Equals(const TypeInfo& a, const TypeInfo& b) {
  const TypeInfo* left = &a;
  const TypeInfo* right = &b;
  while (left->kind == Array && right->kind == Array) {
    if (!left->elementType || !right->elementType) return left->elementType == right->elementType;
    left = left->elementType.get();
    right = right->elementType.get();
  }
  if (left->kind != right->kind) return false;
  if (left->kind == Primitive) return left->primitive == right->primitive;
  if (left->kind != Object) return false;
  if (!left->fields || !right->fields) return !left->fields && !right->fields;
  if (left->fields->size() != right->fields->size()) return false;
  auto r = right->fields->begin();
  for (const auto& [name, member] : *left->fields) {
    if (name != r->first || !Equals(member, r->second)) return false;
    ++r;
  }
  return true;
}

StatusCode TypeInfo::Unify(const TypeInfo& a, const TypeInfo& b, PrimitiveTypeInfo& out) {
  if (a.kind != Primitive || b.kind != Primitive) {
    NV_TRACE_CLEANUP(StatusCode::SemanticErrorInRulqSource);
    return StatusCode::SemanticErrorInRulqSource;
  }
  const PrimitiveTypeInfo x = a.primitive;
  const PrimitiveTypeInfo y = b.primitive;
  if (x == PrimitiveTypeInfo::Null) {
    out = y;
  } else if (y == PrimitiveTypeInfo::Null) {
    out = x;
  } else if (!IsNumeric(x) || !IsNumeric(y)) {
    if (x != y) {
      NV_TRACE_CLEANUP(StatusCode::SemanticErrorInRulqSource);
      return StatusCode::SemanticErrorInRulqSource;
    }
    out = x;
  } else if (x == PrimitiveTypeInfo::Double || y == PrimitiveTypeInfo::Double) {
    out = PrimitiveTypeInfo::Double;
  } else if (x == PrimitiveTypeInfo::SignedInteger || y == PrimitiveTypeInfo::SignedInteger) {
    out = PrimitiveTypeInfo::SignedInteger;
  } else {
    out = PrimitiveTypeInfo::UnsignedInteger;
  }
  return StatusCode::Success;
}

StatusCode TypeInfo::GetPrimitive(const TypeInfo& type, PrimitiveTypeInfo& out) {
  if (type.kind != Primitive) {
    NV_TRACE_CLEANUP(StatusCode::UnexpectedFailure);
    return StatusCode::UnexpectedFailure;
  }
  out = type.primitive;
  return StatusCode::Success;
}

StatusCode TypeInfo::GetElementType(const TypeInfo& type, TypeInfo& out) {
  if (type.kind != Array || !type.elementType) {
    NV_TRACE_CLEANUP(StatusCode::SemanticErrorInRulqSource);
    return StatusCode::SemanticErrorInRulqSource;
  }
  out = *type.elementType;
  return StatusCode::Success;
}

StatusCode TypeInfo::GetFieldType(const TypeInfo& type, const std::string& name, TypeInfo& out) {
  if (type.kind != Object || !type.fields) {
    NV_TRACE_CLEANUP(StatusCode::SemanticErrorInRulqSource);
    return StatusCode::SemanticErrorInRulqSource;
  }
  const auto found = type.fields->find(name);
  if (found == type.fields->end()) return StatusCode::SemanticErrorInRulqSource;
  out = found->second;
  return StatusCode::Success;
}

TypeInfo TypeInfo::Clone(const TypeInfo& source) {
  switch (source.kind) {
    case Primitive:
      return MakePrimitive(source.primitive);
    case Object: {
      FieldMap members;
      if (source.fields)
        for (const auto& [name, member] : *source.fields) members.emplace(name, Clone(member));
      return MakeObject(std::move(members));
    }
    case Array:
      if (source.elementType) return MakeArray(Clone(*source.elementType));
      [[fallthrough]];
    default:
      NV_TRACE_CLEANUP(StatusCode::UnexpectedFailure);
      return TypeInfo();
  }
}

void TypeInfo::MergeFrom(const TypeInfo& other) {
  if (kind != other.kind) {
    *this = TypeInfo();
    return;
  }
  switch (kind) {
    case Primitive:
      if (primitive != other.primitive) *this = TypeInfo();
      return;
    case Array: {
      if (!elementType || !other.elementType) {
        *this = TypeInfo();
        return;
      }
      // A record of our own, since copies share the element with other types.
      TypeInfo element = Clone(*elementType);
      element.MergeFrom(*other.elementType);
      if (element.IsPrimitive(PrimitiveTypeInfo::Null))
        *this = TypeInfo();
      else
        *this = MakeArray(std::move(element));
      return;
    }
    case Object: {
      FieldMap members;
      if (fields)
        for (const auto& [name, member] : *fields) members.emplace(name, Clone(member));
      if (other.fields) {
        for (const auto& [name, member] : *other.fields) {
          auto mine = members.find(name);
          if (mine == members.end()) {
            members.emplace(name, Clone(member));
            continue;
          }
          mine->second.MergeFrom(member);
          if (mine->second.IsPrimitive(PrimitiveTypeInfo::Null)) members.erase(mine);
        }
      }
      *this = MakeObject(std::move(members));
      return;
    }
    default:
      NV_TRACE_CLEANUP(StatusCode::UnexpectedFailure);
      *this = TypeInfo();
  }
}

}  // namespace RulqLib::Types
