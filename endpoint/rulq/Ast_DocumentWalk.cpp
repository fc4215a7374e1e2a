#include "Ast_DocumentWalk.h"

#include <cstring>

#include "Ast_CompileSupport.h"

namespace RulqLib::Ast {

using Types::PrimitiveTypeInfo;
using Types::TypeInfo;
using VM::Opcode;

namespace {

StatusCode InternKey(VM::Expression& program, const std::string& name, uint16_t& index) {
  for (size_t i = 0; i < program.keys.size(); ++i)
    if (program.keys[i].size() == name.size() &&
        std::memcmp(program.keys[i].data(), name.data(), name.size()) == 0) {
      index = static_cast<uint16_t>(i);
      return StatusCode::Success;
    }
  if (program.keys.size() >= 65535) return Traced(StatusCode::OutOfMemory);
  program.keys.emplace_back(name.data(), name.size(), Mem::TrackedAllocator<char>(program.tracker));
  index = static_cast<uint16_t>(program.keys.size() - 1);
  return StatusCode::Success;
}

StatusCode ConvertDocumentValue(Expression& child, Opcode opcode, VM::Expression& program,
                                uint64_t& emitted) {
  if (StatusCode status = child.Compile(program, emitted, false); status != StatusCode::Success)
    return Traced(status);
  Emit(program, emitted, opcode);
  return StatusCode::Success;
}

}  // namespace

// The same object node, not merely an equal one: two walks read the same value only then.
bool ChillerAttrWalk::Equals(const Node& other) const {
  const auto& that = static_cast<const ChillerAttrWalk&>(other);
  return name == that.name && object == that.object && Node::Equals(other);
}

StatusCode ChillerAttrWalk::InferType(TypeInfo& out) {
  TypeInfo own;
  if (StatusCode status = predicate->GetType(own); status != StatusCode::Success)
    return Traced(status);
  if (!own.IsPrimitive(PrimitiveTypeInfo::Boolean))
    return Traced(StatusCode::SemanticErrorInRulqSource);
  out = own;
  return StatusCode::Success;
}

StatusCode ChillerAttrWalk::Compile(VM::Expression& program, uint64_t& emitted, bool flag) {
  if (object) {
    if (StatusCode status = object->Compile(program, emitted, false); status != StatusCode::Success)
      return Traced(status);
  } else {
    Emit(program, emitted, Opcode::PushDocument);
  }
  uint16_t key = 0;
  if (StatusCode status = InternKey(program, name, key); status != StatusCode::Success)
    return status;
  Emit(program, emitted, Opcode::GetDocumentField, key);
  const size_t search = program.instructions.size();
  Emit(program, emitted, Opcode::SearchDocumentArray);
  uint64_t body = 0;
  if (StatusCode status = predicate->Compile(program, body, flag); status != StatusCode::Success)
    return Traced(status);
  program.Emit(Opcode::Halt);
  ++body;
  emitted += body;
  if (body > 65534) return Traced(StatusCode::RulqCompilationFailed);
  program.instructions[search].operand = static_cast<uint16_t>(body);
  return StatusCode::Success;
}

StatusCode ChillerToString::InferType(TypeInfo& out) {
  TypeInfo own;
  if (StatusCode status = child->GetType(own); status != StatusCode::Success) return Traced(status);
  out = TypeInfo::MakePrimitive(PrimitiveTypeInfo::String);
  return StatusCode::Success;
}

StatusCode ChillerToString::Compile(VM::Expression& program, uint64_t& emitted, bool) {
  return ConvertDocumentValue(*child, Opcode::DocumentToString, program, emitted);
}

StatusCode ChillerToUint::InferType(TypeInfo& out) {
  TypeInfo own;
  if (StatusCode status = child->GetType(own); status != StatusCode::Success) return Traced(status);
  out = TypeInfo::MakePrimitive(PrimitiveTypeInfo::UnsignedInteger);
  return StatusCode::Success;
}

StatusCode ChillerToUint::Compile(VM::Expression& program, uint64_t& emitted, bool) {
  return ConvertDocumentValue(*child, Opcode::DocumentToUnsigned, program, emitted);
}

}  // namespace RulqLib::Ast
