#include "Ast_CompileSupport.h"
#include "Ast_Path.h"
#include "Ast_Query.h"
#include "Log.h"
#include "VM_Ancestry.h"

namespace RulqLib::Ast {

namespace {

template <class Checker>
StatusCode Make(EventFilter* filter, Mem::Tracker* tracker,
                std::unique_ptr<VM::AncestryChecker>& out) {
  if (filter == nullptr) return Traced(StatusCode::UnexpectedFailure);
  VM::CompiledFilter compiled(tracker);
  if (StatusCode status = filter->CompileInto(tracker, compiled); status != StatusCode::Success)
    return Traced(status);
  out = std::make_unique<Checker>(tracker, std::move(compiled));
  return StatusCode::Success;
}

}  // namespace

StatusCode ChildOf::MakeChecker(Mem::Tracker* tracker, std::unique_ptr<VM::AncestryChecker>& out) {
  return Make<VM::ChildOf>(filter.get(), tracker, out);
}

StatusCode DescendantOf::MakeChecker(Mem::Tracker* tracker,
                                     std::unique_ptr<VM::AncestryChecker>& out) {
  return Make<VM::DescendantOf>(filter.get(), tracker, out);
}

StatusCode EventOf::MakeChecker(Mem::Tracker* tracker, std::unique_ptr<VM::AncestryChecker>& out) {
  return Make<VM::EventOf>(filter.get(), tracker, out);
}

// The checker's index travels in the 16-bit operand.
StatusCode ProcessCheck::Compile(VM::Expression& program, uint64_t& emitted, bool) {
  std::unique_ptr<VM::AncestryChecker> checker;
  if (StatusCode status = MakeChecker(program.tracker, checker); status != StatusCode::Success)
    return Traced(status);
  if (program.ancestryCheckers.size() > 65535) return Traced(StatusCode::RulqCompilationFailed);
  program.ancestryCheckers.push_back(checker.get());
  checker.release();
  program.Emit(VM::Opcode::AncestryCheck,
               static_cast<uint16_t>(program.ancestryCheckers.size() - 1));
  emitted += 1;
  return StatusCode::Success;
}

}  // namespace RulqLib::Ast
