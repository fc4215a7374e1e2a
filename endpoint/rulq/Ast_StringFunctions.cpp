#include "Ast_StringFunctions.h"

#include "Ast_CompileSupport.h"
#include "Ast_Constant.h"
#include "CaseFold.h"

namespace RulqLib::Ast {

using Types::PrimitiveTypeInfo;
using Types::TypeInfo;
using VM::Opcode;

namespace {

const TypeInfo kString = TypeInfo::MakePrimitive(PrimitiveTypeInfo::String);
const TypeInfo kUnsigned = TypeInfo::MakePrimitive(PrimitiveTypeInfo::UnsignedInteger);
const TypeInfo kSigned = TypeInfo::MakePrimitive(PrimitiveTypeInfo::SignedInteger);
const TypeInfo kBoolean = TypeInfo::MakePrimitive(PrimitiveTypeInfo::Boolean);

StatusCode Expect(const ExpressionPtr& operand, const TypeInfo& wanted) {
  return Traced(operand->ExpectType(wanted));
}

template <class... Operands>
StatusCode ExpectStrings(const Operands&... operands) {
  for (const ExpressionPtr* operand : {&operands...})
    if (StatusCode status = Expect(*operand, kString); status != StatusCode::Success)
      return status;
  return StatusCode::Success;
}

StatusCode CompileConstant(ExpressionPtr constant, VM::Expression& program, uint64_t& emitted) {
  return Traced(constant->Compile(program, emitted, false));
}

}  // namespace

StatusCode CompileOperand(const ExpressionPtr& operand, bool fold, bool asciiOnly,
                          VM::Expression& program, uint64_t& emitted) {
  if (!fold) return Traced(operand->Compile(program, emitted, false));
  auto wrapper = std::make_shared<CaseFold>(operand->source, operand);
  wrapper->asciiOnly = asciiOnly;
  return Traced(wrapper->Compile(program, emitted, false));
}

std::vector<std::shared_ptr<Expression>*> OptionalOperandFunction::GetSubexpressions() {
  std::vector<std::shared_ptr<Expression>*> slots;
  for (ExpressionPtr& operand : operands)
    if (operand) slots.push_back(&operand);
  return slots;
}

StatusCode StringLength::InferType(TypeInfo& out) {
  TypeInfo text;
  if (StatusCode status = child->GetType(text); status != StatusCode::Success) return Traced(status);
  if (!text.IsPrimitive(PrimitiveTypeInfo::Null) && !text.IsPrimitive(PrimitiveTypeInfo::String))
    return Traced(StatusCode::SemanticErrorInRulqSource);
  out = kUnsigned;
  return StatusCode::Success;
}

StatusCode StringLength::Compile(VM::Expression& program, uint64_t& emitted, bool) {
  if (StatusCode status = child->Compile(program, emitted, false); status != StatusCode::Success)
    return Traced(status);
  Emit(program, emitted, countBytes ? Opcode::ByteLength : Opcode::CharLength);
  return StatusCode::Success;
}

StatusCode ToString::InferType(TypeInfo& out) {
  TypeInfo value;
  if (StatusCode status = child->ExpectPrimitive(value, true); status != StatusCode::Success)
    return Traced(status);
  out = kString;
  return StatusCode::Success;
}

StatusCode ToString::Compile(VM::Expression& program, uint64_t& emitted, bool) {
  if (StatusCode status = child->Compile(program, emitted, false); status != StatusCode::Success)
    return Traced(status);
  TypeInfo value;
  if (StatusCode status = child->GetType(value); status != StatusCode::Success)
    return Traced(status);
  if (value.kind != TypeInfo::Primitive || static_cast<int>(value.primitive) > 5)
    return Traced(StatusCode::UnexpectedFailure);
  switch (value.primitive) {
    case PrimitiveTypeInfo::Boolean: Emit(program, emitted, Opcode::BoolToString); break;
    case PrimitiveTypeInfo::Double: Emit(program, emitted, Opcode::DoubleToString); break;
    case PrimitiveTypeInfo::SignedInteger: Emit(program, emitted, Opcode::SignedToString); break;
    case PrimitiveTypeInfo::UnsignedInteger:
      Emit(program, emitted, Opcode::UnsignedToString);
      break;
    default: break;
  }
  return StatusCode::Success;
}

StatusCode CaseFold::InferType(TypeInfo& out) {
  if (StatusCode status = Expect(child, kString); status != StatusCode::Success) return status;
  out = kString;
  return StatusCode::Success;
}

StatusCode CaseFold::Compile(VM::Expression& program, uint64_t& emitted, bool) {
  if (const auto* constant = dynamic_cast<const String*>(child.get())) {
    std::string text;
    if (StatusCode status = constant->GetString(text); status != StatusCode::Success)
      return Traced(status);
    uint16_t index = 0;
    if (StatusCode status = program.InternString(
            asciiOnly ? Folding::LowerAscii(text) : Folding::Fold(text), index);
        status != StatusCode::Success)
      return Traced(status);
    Emit(program, emitted, Opcode::PushString, index);
    return StatusCode::Success;
  }
  if (StatusCode status = child->Compile(program, emitted, false); status != StatusCode::Success)
    return Traced(status);
  Emit(program, emitted, asciiOnly ? Opcode::LowerAscii : Opcode::FoldCase);
  return StatusCode::Success;
}

StatusCode InferStringComparison(BinaryStringComparison& node, TypeInfo& out) {
  if (StatusCode status = ExpectStrings(node.left, node.right); status != StatusCode::Success)
    return status;
  out = kBoolean;
  return StatusCode::Success;
}

StatusCode CompileStringComparison(BinaryStringComparison& node, Opcode opcode,
                                   VM::Expression& program, uint64_t& emitted) {
  for (const ExpressionPtr* operand : {&node.left, &node.right})
    if (StatusCode status = CompileOperand(*operand, !node.caseSensitive, false, program, emitted);
        status != StatusCode::Success)
      return status;
  Emit(program, emitted, opcode);
  return StatusCode::Success;
}

StatusCode Concat::InferType(TypeInfo& out) {
  for (const ExpressionPtr& argument : arguments) {
    TypeInfo own;
    if (StatusCode status = argument->ExpectPrimitive(own, true); status != StatusCode::Success)
      return Traced(status);
  }
  out = kString;
  return StatusCode::Success;
}

StatusCode Concat::Compile(VM::Expression& program, uint64_t& emitted, bool) {
  for (auto argument = arguments.rbegin(); argument != arguments.rend(); ++argument) {
    auto piece = std::make_shared<ToString>((*argument)->source, *argument);
    if (StatusCode status = piece->Compile(program, emitted, false); status != StatusCode::Success)
      return Traced(status);
  }
  if (arguments.size() > 65535) return Traced(StatusCode::RulqCompilationFailed);
  Emit(program, emitted, Opcode::Concat, static_cast<uint16_t>(arguments.size()));
  return StatusCode::Success;
}

bool IndexOf::Equals(const Node& other) const {
  return caseSensitive == static_cast<const IndexOf&>(other).caseSensitive && Node::Equals(other);
}

StatusCode IndexOf::InferType(TypeInfo& out) {
  if (StatusCode status = ExpectStrings(operands[0], operands[1]); status != StatusCode::Success)
    return status;
  if (operands[2]) {
    TypeInfo start;
    if (StatusCode status = operands[2]->ExpectType(start, kUnsigned, false);
        status != StatusCode::Success)
      return Traced(status);
  }
  out = kUnsigned;
  return StatusCode::Success;
}

StatusCode IndexOf::Compile(VM::Expression& program, uint64_t& emitted, bool) {
  if (StatusCode status = CompileOperand(operands[0], false, false, program, emitted);
      status != StatusCode::Success)
    return status;
  if (StatusCode status = CompileOperand(operands[1], !caseSensitive, false, program, emitted);
      status != StatusCode::Success)
    return status;
  const ExpressionPtr start =
      operands[2] ? operands[2] : std::make_shared<UnsignedInteger>(source, uint64_t{0});
  if (StatusCode status = CompileConstant(start, program, emitted); status != StatusCode::Success)
    return status;
  Emit(program, emitted, caseSensitive ? Opcode::IndexOf : Opcode::IndexOfFolded);
  return StatusCode::Success;
}

StatusCode Substring::InferType(TypeInfo& out) {
  if (StatusCode status = Expect(operands[0], kString); status != StatusCode::Success)
    return status;
  for (size_t i = 1; i < 3; ++i)
    if (operands[i])
      if (StatusCode status = operands[i]->ExpectConvertible(kSigned);
          status != StatusCode::Success)
        return Traced(status);
  out = kString;
  return StatusCode::Success;
}

StatusCode Substring::Compile(VM::Expression& program, uint64_t& emitted, bool) {
  if (StatusCode status = operands[0]->Compile(program, emitted, false);
      status != StatusCode::Success)
    return Traced(status);
  for (size_t i = 1; i < 3; ++i) {
    const ExpressionPtr bound = operands[i] ? operands[i] : std::make_shared<Null>(source);
    if (StatusCode status =
            bound->CompileAsPrimitive(program, PrimitiveTypeInfo::SignedInteger, emitted);
        status != StatusCode::Success)
      return Traced(status);
  }
  Emit(program, emitted, Opcode::Substring);
  return StatusCode::Success;
}

bool Between::Equals(const Node& other) const {
  return caseSensitive == static_cast<const Between&>(other).caseSensitive && Node::Equals(other);
}

StatusCode Between::InferType(TypeInfo& out) {
  if (StatusCode status = ExpectStrings(operands[0], operands[1], operands[2]);
      status != StatusCode::Success)
    return status;
  if (operands[3])
    if (StatusCode status = Expect(operands[3], kBoolean); status != StatusCode::Success)
      return status;
  out = kString;
  return StatusCode::Success;
}

StatusCode Between::Compile(VM::Expression& program, uint64_t& emitted, bool) {
  for (size_t i = 0; i < 3; ++i)
    if (StatusCode status = CompileOperand(operands[i], !caseSensitive, false, program, emitted);
        status != StatusCode::Success)
      return status;
  const ExpressionPtr greedy = operands[3] ? operands[3] : std::make_shared<Boolean>(source, false);
  if (StatusCode status = CompileConstant(greedy, program, emitted); status != StatusCode::Success)
    return status;
  Emit(program, emitted, Opcode::Between);
  return StatusCode::Success;
}

bool Hash::Equals(const Node& other) const {
  return caseSensitive == static_cast<const Hash&>(other).caseSensitive && Node::Equals(other);
}

StatusCode Hash::InferType(TypeInfo& out) {
  if (StatusCode status = Expect(operands[0], kString); status != StatusCode::Success)
    return status;
  if (operands[1])
    if (StatusCode status = Expect(operands[1], kString); status != StatusCode::Success)
      return status;
  out = kString;
  return StatusCode::Success;
}

StatusCode Hash::Compile(VM::Expression& program, uint64_t& emitted, bool) {
  if (StatusCode status = CompileOperand(operands[0], !caseSensitive, true, program, emitted);
      status != StatusCode::Success)
    return status;
  const ExpressionPtr prefix = operands[1] ? operands[1] : std::make_shared<Null>(source);
  if (StatusCode status = CompileConstant(prefix, program, emitted); status != StatusCode::Success)
    return status;
  Emit(program, emitted, Opcode::Sha256Hex);
  return StatusCode::Success;
}

StatusCode ParseNumber::InferType(TypeInfo& out) {
  if (StatusCode status = Expect(operands[0], kString); status != StatusCode::Success)
    return status;
  opcode = Opcode::StringToDouble;
  out = TypeInfo::MakePrimitive(PrimitiveTypeInfo::Double);
  if (!operands[1]) return StatusCode::Success;
  TypeInfo baseType;
  if (StatusCode status = operands[1]->ExpectType(baseType, kUnsigned, false);
      status != StatusCode::Success)
    return Traced(status);
  const auto* constant = dynamic_cast<const UnsignedInteger*>(operands[1].get());
  if (constant == nullptr) return Traced(StatusCode::SemanticErrorInRulqSource);
  uint64_t base = 0;
  if (StatusCode status = constant->GetUnsigned(base); status != StatusCode::Success)
    return Traced(status);
  if (base == 16) {
    opcode = Opcode::HexStringToUnsigned;
    out = kUnsigned;
  } else if (base != 10) {
    return Traced(Refuse(source, [&] { return "Expected base 10 or 16, not " + std::to_string(base); }));
  }
  return StatusCode::Success;
}

StatusCode ParseNumber::Compile(VM::Expression& program, uint64_t& emitted, bool) {
  TypeInfo own;
  if (StatusCode status = GetType(own); status != StatusCode::Success) return Traced(status);
  if (StatusCode status = operands[0]->Compile(program, emitted, false);
      status != StatusCode::Success)
    return Traced(status);
  Emit(program, emitted, opcode);
  return StatusCode::Success;
}

}  // namespace RulqLib::Ast
