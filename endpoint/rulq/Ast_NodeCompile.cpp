#include <cstring>

#include "Ast_Constant.h"
#include "Ast_Path.h"
#include "Ast_CompileSupport.h"

namespace RulqLib::Ast {

using Types::PrimitiveTypeInfo;
using Types::TypeInfo;
using VM::Opcode;

namespace {

StatusCode PushNumeric(VM::Expression& program, uint64_t& emitted, Opcode opcode, uint64_t bits) {
  uint16_t index = 0;
  if (StatusCode status = program.AddNumeric(bits, index); status != StatusCode::Success)
    return Traced(status);
  Emit(program, emitted, opcode, index);
  return StatusCode::Success;
}

// By primitive code: boolean, double, null, signed, unsigned, string.
StatusCode TypedRead(const TypeInfo& type, const Opcode (&typed)[6], Opcode whole, Opcode& out) {
  if (type.kind != TypeInfo::Primitive) {
    out = whole;
    return StatusCode::Success;
  }
  const auto code = static_cast<int32_t>(type.primitive);
  if (code < 0 || code > 5 || type.primitive == PrimitiveTypeInfo::Null)
    return Traced(StatusCode::UnexpectedFailure);
  out = typed[code];
  return StatusCode::Success;
}

constexpr Opcode kFieldReads[6] = {Opcode::GetFieldBool,   Opcode::GetFieldDouble,
                                   Opcode::GetField,       Opcode::GetFieldSigned,
                                   Opcode::GetFieldUnsigned, Opcode::GetFieldString};
constexpr Opcode kItemReads[6] = {Opcode::GetItemBool,   Opcode::GetItemDouble,
                                  Opcode::GetItem,       Opcode::GetItemSigned,
                                  Opcode::GetItemUnsigned, Opcode::GetItemString};

}  // namespace

StatusCode Expression::CompileAs(VM::Expression& program, const TypeInfo& wanted,
                                 uint64_t& emitted, bool flag) {
  if (wanted.IsPrimitive(PrimitiveTypeInfo::Null)) return Traced(StatusCode::UnexpectedFailure);
  TypeInfo actual;
  if (StatusCode status = GetType(actual); status != StatusCode::Success) return Traced(status);
  if (actual.IsPrimitive(PrimitiveTypeInfo::Null)) {
    Emit(program, emitted, Opcode::PushNull);
    return StatusCode::Success;
  }
  if (StatusCode status = Compile(program, emitted, flag); status != StatusCode::Success)
    return Traced(status);
  if (wanted.kind != TypeInfo::Primitive || actual.kind != TypeInfo::Primitive)
    return StatusCode::Success;
  if (wanted.primitive == PrimitiveTypeInfo::SignedInteger &&
      actual.primitive == PrimitiveTypeInfo::UnsignedInteger)
    Emit(program, emitted, Opcode::UnsignedToSigned);
  else if (wanted.primitive == PrimitiveTypeInfo::Double &&
           actual.primitive == PrimitiveTypeInfo::UnsignedInteger)
    Emit(program, emitted, Opcode::UnsignedToDouble);
  else if (wanted.primitive == PrimitiveTypeInfo::Double &&
           actual.primitive == PrimitiveTypeInfo::SignedInteger)
    Emit(program, emitted, Opcode::SignedToDouble);
  return StatusCode::Success;
}

StatusCode Expression::CompileAsPrimitive(VM::Expression& program, PrimitiveTypeInfo code,
                                          uint64_t& emitted) {
  return Traced(CompileAs(program, TypeInfo::MakePrimitive(code), emitted, false));
}

StatusCode Expression::CompileProgram(Mem::Tracker* tracker, VM::Expression& out,
                                      const TypeInfo& wanted, bool flag) {
  if (wanted.kind != TypeInfo::Primitive) return Traced(StatusCode::UnexpectedFailure);
  VM::Expression program(tracker);
  uint64_t emitted = 0;
  if (StatusCode status = CompileAs(program, wanted, emitted, flag); status != StatusCode::Success)
    return Traced(status);
  program.ThreadJumps();
  out = std::move(program);
  out.resultType = wanted.primitive;
  return StatusCode::Success;
}

template <>
StatusCode Constant<bool, PrimitiveTypeInfo::Boolean>::Compile(VM::Expression& program,
                                                                uint64_t& emitted, bool) {
  Emit(program, emitted, Opcode::PushBool, value ? 1 : 0);
  return StatusCode::Success;
}

template <>
StatusCode Constant<double, PrimitiveTypeInfo::Double>::Compile(VM::Expression& program,
                                                                 uint64_t& emitted, bool) {
  uint64_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  return PushNumeric(program, emitted, Opcode::PushDouble, bits);
}

template <>
StatusCode Constant<int64_t, PrimitiveTypeInfo::SignedInteger>::Compile(VM::Expression& program,
                                                                         uint64_t& emitted, bool) {
  return PushNumeric(program, emitted, Opcode::PushSigned, static_cast<uint64_t>(value));
}

template <>
StatusCode Constant<uint64_t, PrimitiveTypeInfo::UnsignedInteger>::Compile(
    VM::Expression& program, uint64_t& emitted, bool) {
  return PushNumeric(program, emitted, Opcode::PushUnsigned, value);
}

template <>
StatusCode Constant<std::string, PrimitiveTypeInfo::String>::Compile(VM::Expression& program,
                                                                      uint64_t& emitted, bool) {
  uint16_t index = 0;
  if (StatusCode status = program.InternString(value, index); status != StatusCode::Success)
    return Traced(status);
  Emit(program, emitted, Opcode::PushString, index);
  return StatusCode::Success;
}

StatusCode Null::Compile(VM::Expression& program, uint64_t& emitted, bool) {
  Emit(program, emitted, Opcode::PushNull);
  return StatusCode::Success;
}

StatusCode Document::Compile(VM::Expression& program, uint64_t& emitted, bool) {
  Emit(program, emitted, Opcode::PushEvent);
  return StatusCode::Success;
}

StatusCode EventDocument::Compile(VM::Expression& program, uint64_t& emitted, bool) {
  Emit(program, emitted, Opcode::PushSequenceEvent, documentIndex);
  return StatusCode::Success;
}

StatusCode TopLevelField::Compile(VM::Expression& program, uint64_t& emitted, bool) {
  if (!resolved) return Traced(StatusCode::UnexpectedFailure);
  return Traced(resolved->Compile(program, emitted, false));
}

StatusCode Attribute::Compile(VM::Expression& program, uint64_t& emitted, bool) {
  uint16_t index = 0;
  if (StatusCode status = program.InternString(name, index); status != StatusCode::Success)
    return Traced(status);
  if (StatusCode status = base->Compile(program, emitted, false); status != StatusCode::Success)
    return Traced(status);
  Opcode read = Opcode::GetField;
  if (StatusCode status = TypedRead(type, kFieldReads, Opcode::GetField, read);
      status != StatusCode::Success)
    return status;
  Emit(program, emitted, read, index);
  return StatusCode::Success;
}

StatusCode Index::Compile(VM::Expression& program, uint64_t& emitted, bool) {
  if (StatusCode status = base->Compile(program, emitted, false); status != StatusCode::Success)
    return Traced(status);
  TypeInfo own;
  if (StatusCode status = GetType(own); status != StatusCode::Success) return Traced(status);
  Opcode read = Opcode::GetField;
  if (StatusCode status = TypedRead(own, kItemReads, Opcode::GetItem, read);
      status != StatusCode::Success)
    return status;
  if (position > 65535) return Traced(StatusCode::RulqCompilationFailed);
  Emit(program, emitted, read, static_cast<uint16_t>(position));
  return StatusCode::Success;
}

StatusCode Variable::Compile(VM::Expression& program, uint64_t& emitted, bool) {
  Emit(program, emitted, Opcode::LoadVariable, index);
  program.NeedVariables(uint64_t{index} + 1);
  return StatusCode::Success;
}


}  // namespace RulqLib::Ast
