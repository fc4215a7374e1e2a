#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Ast_Node.h"

namespace RulqLib::VM {
class AncestryChecker;
}

namespace RulqLib::Ast {

class EventFilter;

// base.name; the base is part of the path, not an operand.
class Attribute : public Expression {
 public:
  Attribute(const SourceInfo& sourceIn, ExpressionPtr baseIn, std::string nameIn)
      : Expression(sourceIn), base(std::move(baseIn)), name(std::move(nameIn)) {}
  std::vector<std::shared_ptr<Expression>*> GetSubexpressions() override { return {}; }
  bool Equals(const Node& other) const override;
  StatusCode ResolveNames(ResolveContext& context) override;
  StatusCode MakePredicate(ExpressionPtr& replacement) override;
  StatusCode ExtractArrays(std::vector<ArrayBinding>& bindings, ExpressionPtr& replacement) override;
  StatusCode InferType(Types::TypeInfo& out) override;
  StatusCode Compile(VM::Expression& program, uint64_t& emitted, bool flag) override;

  ExpressionPtr base;
  std::string name;
};

// base[index]
class Index : public Expression {
 public:
  Index(const SourceInfo& sourceIn, ExpressionPtr baseIn, uint64_t positionIn)
      : Expression(sourceIn), base(std::move(baseIn)), position(positionIn) {}
  std::vector<std::shared_ptr<Expression>*> GetSubexpressions() override { return {}; }
  bool Equals(const Node& other) const override;
  StatusCode ResolveNames(ResolveContext& context) override;
  StatusCode InferType(Types::TypeInfo& out) override;
  StatusCode Compile(VM::Expression& program, uint64_t& emitted, bool flag) override;

  ExpressionPtr base;
  uint64_t position;
};

class TopLevelField : public Expression {
 public:
  TopLevelField(const SourceInfo& sourceIn, std::string nameIn)
      : Expression(sourceIn), name(std::move(nameIn)) {}
  std::vector<std::shared_ptr<Expression>*> GetSubexpressions() override { return {}; }
  bool Equals(const Node& other) const override;
  StatusCode ResolveNames(ResolveContext& context) override;
  StatusCode MakePredicate(ExpressionPtr& replacement) override;
  StatusCode ExtractArrays(std::vector<ArrayBinding>& bindings, ExpressionPtr& replacement) override;
  StatusCode InferType(Types::TypeInfo& out) override;
  StatusCode Compile(VM::Expression& program, uint64_t& emitted, bool flag) override;

  std::string name;
  ExpressionPtr resolved;  // empty before resolution
};

// The current event's root list.
class Document : public Expression {
 public:
  using Expression::Expression;
  std::vector<std::shared_ptr<Expression>*> GetSubexpressions() override { return {}; }
  bool Equals(const Node&) const override { return true; }
  StatusCode ResolveNames(ResolveContext& context) override;
  StatusCode InferType(Types::TypeInfo& out) override;
  StatusCode Compile(VM::Expression& program, uint64_t& emitted, bool flag) override;
};

// The event of an earlier sequence term, by its alias.
class EventDocument : public Expression {
 public:
  EventDocument(const SourceInfo& sourceIn, std::string nameIn)
      : Expression(sourceIn), name(std::move(nameIn)) {}
  std::vector<std::shared_ptr<Expression>*> GetSubexpressions() override { return {}; }
  bool Equals(const Node& other) const override;
  StatusCode ResolveNames(ResolveContext& context) override;
  StatusCode InferType(Types::TypeInfo& out) override;
  StatusCode Compile(VM::Expression& program, uint64_t& emitted, bool flag) override;

  uint16_t documentIndex = 0;
  std::string name;
};

// $name
class Variable : public Expression {
 public:
  Variable(const SourceInfo& sourceIn, std::string nameIn)
      : Expression(sourceIn), name(std::move(nameIn)) {}
  // An anonymous loop variable whose slot and element type are known.
  Variable(const SourceInfo& sourceIn, uint16_t indexIn, const Types::TypeInfo& typeIn)
      : Expression(sourceIn), index(indexIn) {
    type = typeIn;
    typeKnown = true;
  }
  std::vector<std::shared_ptr<Expression>*> GetSubexpressions() override { return {}; }
  bool Equals(const Node& other) const override;
  void Print(TreePrinter& printer) const override;
  StatusCode ResolveNames(ResolveContext& context) override;
  StatusCode InferType(Types::TypeInfo& out) override;
  StatusCode Compile(VM::Expression& program, uint64_t& emitted, bool flag) override;

  uint16_t index = 0;
  std::string name;
};

// A call by name, bound to the function registry later; the name keeps a trailing '~'.
class UnresolvedFunction : public Expression {
 public:
  UnresolvedFunction(const SourceInfo& sourceIn, std::string nameIn, ExpressionList argumentsIn)
      : Expression(sourceIn), name(std::move(nameIn)), arguments(std::move(argumentsIn)) {}
  std::vector<std::shared_ptr<Expression>*> GetSubexpressions() override;
  bool Equals(const Node& other) const override;
  std::string TypeName() const override { return "UnresolvedFunction<" + name + ">"; }
  void Print(TreePrinter& printer) const override;
  // Looks the lower-cased name up in the function registry and stays as a wrapper of the node
  // built, to which everything else is forwarded.
  StatusCode ResolveNames(ResolveContext& context) override;
  StatusCode InferType(Types::TypeInfo& out) override;
  StatusCode Compile(VM::Expression& program, uint64_t& emitted, bool flag) override;

  std::string name;
  ExpressionList arguments;
  ExpressionPtr resolved;
};

// relationship of [filter]: the one child is the nested event filter.
class ProcessCheck : public Expression {
 public:
  ProcessCheck(const SourceInfo& sourceIn, std::shared_ptr<EventFilter> filterIn);
  std::vector<std::shared_ptr<Expression>*> GetSubexpressions() override { return {}; }
  std::vector<const Node*> GetChildren() const override;
  StatusCode ResolveNames(ResolveContext& context) override;
  StatusCode ExtractArrays(std::vector<ArrayBinding>&, ExpressionPtr&) override {
    return StatusCode::Success;
  }
  StatusCode InferType(Types::TypeInfo& out) override;
  // Every condition gets a checker of its own, in the program's table.
  StatusCode Compile(VM::Expression& program, uint64_t& emitted, bool flag) override;
  // The checker of the node's kind over the compiled inner filter; out is kept on failure.
  virtual StatusCode MakeChecker(Mem::Tracker* tracker,
                                 std::unique_ptr<VM::AncestryChecker>& out) = 0;

  std::shared_ptr<EventFilter> filter;
};

class ChildOf : public ProcessCheck {
 public:
  using ProcessCheck::ProcessCheck;
  StatusCode MakeChecker(Mem::Tracker* tracker, std::unique_ptr<VM::AncestryChecker>& out) override;
};

class DescendantOf : public ProcessCheck {
 public:
  using ProcessCheck::ProcessCheck;
  StatusCode MakeChecker(Mem::Tracker* tracker, std::unique_ptr<VM::AncestryChecker>& out) override;
};

class EventOf : public ProcessCheck {
 public:
  using ProcessCheck::ProcessCheck;
  StatusCode MakeChecker(Mem::Tracker* tracker, std::unique_ptr<VM::AncestryChecker>& out) override;
};

}  // namespace RulqLib::Ast
