#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "Ast_Function.h"
#include "MemoryTracker.h"
#include "VM_Expression.h"

namespace RulqLib::FilterLibCompat {

// A whole filter list compiled for the query machine, charged to its own root tracker.
class CompiledExceptionList {
 public:
  struct NamedProgram {
    VM::Expression program;
    std::string name;
    uint64_t value = 0;
  };
  struct Body {
    Body() : program(&tracker) {}
    // Members are destroyed in reverse: the named programs, the main program, the tracker.
    Mem::Tracker tracker;
    VM::Expression program;
    std::vector<NamedProgram> namedPrograms;
  };

  CompiledExceptionList() : body(std::make_unique<Body>()) {}

  std::unique_ptr<Body> body;
};

// descendent_of: whether the document's process descends from a process of one of the names.
class IsDescendentOf : public Ast::Function {
 public:
  IsDescendentOf(const SourceInfo& sourceIn, Ast::ExpressionList namesIn)
      : Function(sourceIn), names(std::move(namesIn)) {}
  std::vector<std::shared_ptr<Ast::Expression>*> GetSubexpressions() override;
  StatusCode InferType(Types::TypeInfo& out) override;
  // Each name, their count, then DescendantOfNames.
  StatusCode Compile(VM::Expression& program, uint64_t& emitted, bool flag) override;

  Ast::ExpressionList names;
};

// A dotted field name cut into its non-empty segments.
std::vector<std::string> SplitPath(std::string_view text);

}  // namespace RulqLib::FilterLibCompat
