#pragma once

// Shared by the syntax tree's compile sources only.

#include <cstdint>

#include "Log.h"
#include "VM_Expression.h"

namespace RulqLib::Ast {

inline StatusCode Traced(StatusCode status) {
  if (status != StatusCode::Success) NV_TRACE_CLEANUP(status);
  return status;
}

inline void Emit(VM::Expression& program, uint64_t& emitted, VM::Opcode opcode,
                 uint16_t operand = 0) {
  program.Emit(opcode, operand);
  ++emitted;
}

}  // namespace RulqLib::Ast
