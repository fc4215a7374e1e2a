#pragma once

#include "Ast_Function.h"
#include "IpUtils.h"

namespace RulqLib::Ast {

// cidrmatch(address, network, ...): the networks are string literals, parsed while compiling.
class CidrMatch : public VariadicBinaryFunction {
 public:
  using VariadicBinaryFunction::VariadicBinaryFunction;
  StatusCode InferType(Types::TypeInfo& out) override;
  // One test per address family present, or-combined.
  StatusCode Compile(VM::Expression& program, uint64_t& emitted, bool flag) override;
};

// The networks of one family; made only inside CidrMatch's compile.
class SemiCompiledCidrMatch : public UnaryFunction {
 public:
  using UnaryFunction::UnaryFunction;
  StatusCode InferType(Types::TypeInfo&) override;
  StatusCode Compile(VM::Expression& program, uint64_t& emitted, bool flag) override;

  std::vector<CidrNetwork> networks;
  VM::Opcode opcode = VM::Opcode::CidrMatchV4;
};

}  // namespace RulqLib::Ast
