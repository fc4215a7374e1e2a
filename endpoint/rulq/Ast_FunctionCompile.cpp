#include "Ast_ArrayFunctions.h"
#include "Ast_Function.h"
#include "Ast_Path.h"
#include "Ast_CompileSupport.h"

namespace RulqLib::Ast {

using Types::PrimitiveTypeInfo;
using Types::TypeInfo;
using VM::Opcode;

StatusCode LookUpOpcode(const OpcodeTable& table, PrimitiveTypeInfo type, uint8_t& opcode) {
  const auto code = static_cast<int32_t>(type);
  if (code < 0 || code > 5 || table[code] < 0) return Traced(StatusCode::UnexpectedFailure);
  opcode = static_cast<uint8_t>(table[code]);
  return StatusCode::Success;
}

StatusCode PromotableBinaryFunction::Compile(VM::Expression& program, uint64_t& emitted, bool) {
  PrimitiveTypeInfo t;
  if (StatusCode status = OperandType(t); status != StatusCode::Success) return Traced(status);
  if (t == PrimitiveTypeInfo::Null) {
    Emit(program, emitted, Opcode::PushNull);
    return StatusCode::Success;
  }
  if (StatusCode status = left->CompileAsPrimitive(program, t, emitted);
      status != StatusCode::Success)
    return Traced(status);
  if (StatusCode status = right->CompileAsPrimitive(program, t, emitted);
      status != StatusCode::Success)
    return Traced(status);
  uint8_t opcode = 0;
  if (StatusCode status = OpcodeFor(t, opcode); status != StatusCode::Success) return status;
  Emit(program, emitted, static_cast<Opcode>(opcode));
  return StatusCode::Success;
}

StatusCode ComparisonFunction::Compile(VM::Expression& program, uint64_t& emitted, bool flag) {
  PrimitiveTypeInfo t;
  if (StatusCode status = OperandType(t); status != StatusCode::Success) return Traced(status);
  TypeInfo leftType;
  TypeInfo rightType;
  if (t != PrimitiveTypeInfo::SignedInteger || left->GetType(leftType) != StatusCode::Success ||
      right->GetType(rightType) != StatusCode::Success ||
      !(leftType.IsPrimitive(PrimitiveTypeInfo::UnsignedInteger) ||
        rightType.IsPrimitive(PrimitiveTypeInfo::UnsignedInteger)))
    return PromotableBinaryFunction::Compile(program, emitted, flag);
  uint16_t sides = 0;
  for (Expression* operand : {left.get(), right.get()}) {
    TypeInfo own;
    if (StatusCode status = operand->GetType(own); status != StatusCode::Success)
      return Traced(status);
    const bool isUnsigned = own.IsPrimitive(PrimitiveTypeInfo::UnsignedInteger);
    if (isUnsigned) sides |= operand == left.get() ? VM::kLeftUnsigned : VM::kRightUnsigned;
    if (StatusCode status = operand->CompileAsPrimitive(
            program, isUnsigned ? PrimitiveTypeInfo::UnsignedInteger : t, emitted);
        status != StatusCode::Success)
      return Traced(status);
  }
  uint8_t opcode = 0;
  if (StatusCode status = OpcodeFor(t, opcode); status != StatusCode::Success) return status;
  Emit(program, emitted, static_cast<Opcode>(opcode), sides);
  return StatusCode::Success;
}

StatusCode Negate::Compile(VM::Expression& program, uint64_t& emitted, bool) {
  TypeInfo own;
  if (StatusCode status = GetType(own); status != StatusCode::Success) return Traced(status);
  PrimitiveTypeInfo t;
  if (StatusCode status =
          TypeInfo::Unify(own, TypeInfo::MakePrimitive(PrimitiveTypeInfo::SignedInteger), t);
      status != StatusCode::Success)
    return Traced(status);
  if (t != PrimitiveTypeInfo::SignedInteger && t != PrimitiveTypeInfo::Double)
    return Traced(StatusCode::UnexpectedFailure);
  if (StatusCode status = child->CompileAsPrimitive(program, t, emitted);
      status != StatusCode::Success)
    return Traced(status);
  Emit(program, emitted,
       t == PrimitiveTypeInfo::Double ? Opcode::NegateDouble : Opcode::NegateSigned);
  return StatusCode::Success;
}

StatusCode BinaryBooleanFunction::CompileShortCircuit(VM::Expression& program, uint64_t& emitted,
                                                      bool flag, bool isAnd) {
  const Opcode jump = flag ? (isAnd ? Opcode::JumpIfNotTrueElsePop : Opcode::JumpIfTrueElsePop)
                           : (isAnd ? Opcode::JumpIfFalse : Opcode::JumpIfTrue);
  if (StatusCode status = left->Compile(program, emitted, flag); status != StatusCode::Success)
    return Traced(status);
  const size_t jumpAt = program.instructions.size();
  Emit(program, emitted, jump);
  uint64_t n = 0;
  if (StatusCode status = right->Compile(program, n, flag); status != StatusCode::Success)
    return Traced(status);
  if (!flag) Emit(program, n, isAnd ? Opcode::And : Opcode::Or);
  emitted += n;
  if (n > 65535) return Traced(StatusCode::RulqCompilationFailed);
  program.instructions[jumpAt].operand = static_cast<uint16_t>(n);
  return StatusCode::Success;
}

StatusCode And::Compile(VM::Expression& program, uint64_t& emitted, bool flag) {
  return CompileShortCircuit(program, emitted, flag, true);
}

StatusCode Or::Compile(VM::Expression& program, uint64_t& emitted, bool flag) {
  return CompileShortCircuit(program, emitted, flag, false);
}

StatusCode Not::Compile(VM::Expression& program, uint64_t& emitted, bool) {
  if (StatusCode status = child->Compile(program, emitted, false); status != StatusCode::Success)
    return Traced(status);
  Emit(program, emitted, Opcode::Not);
  return StatusCode::Success;
}

StatusCode CoalesceBool::Compile(VM::Expression& program, uint64_t& emitted, bool flag) {
  if (StatusCode status = child->Compile(program, emitted, flag); status != StatusCode::Success)
    return Traced(status);
  if (!flag) Emit(program, emitted, Opcode::CoalesceBool, nullValue ? 1 : 0);
  return StatusCode::Success;
}

StatusCode CompileNullTest(Expression& child, Opcode first, Opcode second,
                           VM::Expression& program, uint64_t& emitted) {
  TypeInfo operand;
  if (StatusCode status = child.GetType(operand); status != StatusCode::Success)
    return Traced(status);
  if (StatusCode status = child.Compile(program, emitted, false); status != StatusCode::Success)
    return Traced(status);
  Emit(program, emitted, operand.kind == TypeInfo::Array ? second : first);
  return StatusCode::Success;
}

StatusCode ArraySearch::Compile(VM::Expression& program, uint64_t& emitted, bool flag) {
  if (StatusCode status = array->Compile(program, emitted, flag); status != StatusCode::Success)
    return Traced(status);
  const size_t searchAt = program.instructions.size();
  Emit(program, emitted, Opcode::SearchArray);
  // The run holds the element in a slot even when the body never reads it.
  if (const auto* loop = dynamic_cast<const Variable*>(variable.get()))
    program.NeedVariables(uint64_t{loop->index} + 1);
  uint64_t n = 0;
  TypeInfo element;
  if (StatusCode status = variable->GetType(element); status != StatusCode::Success)
    return Traced(status);
  if (element.kind == TypeInfo::Primitive) {
    static constexpr int16_t kConversions[6] = {
        static_cast<int16_t>(Opcode::VariableToBool),     static_cast<int16_t>(Opcode::VariableToDouble),
        -1,                                               static_cast<int16_t>(Opcode::VariableToSigned),
        static_cast<int16_t>(Opcode::VariableToUnsigned), static_cast<int16_t>(Opcode::VariableToString)};
    const auto code = static_cast<int32_t>(element.primitive);
    if (code < 0 || code > 5) return Traced(StatusCode::UnexpectedFailure);
    if (kConversions[code] >= 0) Emit(program, n, static_cast<Opcode>(kConversions[code]));
  }
  if (StatusCode status = predicate->Compile(program, n, flag); status != StatusCode::Success)
    return Traced(status);
  Emit(program, n, Opcode::Halt);
  if (n > 65535) return Traced(StatusCode::RulqCompilationFailed);
  program.instructions[searchAt].operand = static_cast<uint16_t>(n);
  emitted += n;
  return StatusCode::Success;
}

}  // namespace RulqLib::Ast
