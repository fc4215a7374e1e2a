#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Ast_Node.h"

namespace RulqLib::Ast {

class EventFilter;

// base.name; the base is part of the path, not an operand.
class Attribute : public Expression {
 public:
  Attribute(const SourceInfo& sourceIn, ExpressionPtr baseIn, std::string nameIn)
      : Expression(sourceIn), base(std::move(baseIn)), name(std::move(nameIn)) {}
  std::vector<std::shared_ptr<Expression>*> GetSubexpressions() override { return {}; }
  bool Equals(const Node& other) const override;

  ExpressionPtr base;
  std::string name;
};

// base[index]
class Index : public Expression {
 public:
  Index(const SourceInfo& sourceIn, ExpressionPtr baseIn, uint64_t indexIn)
      : Expression(sourceIn), base(std::move(baseIn)), index(indexIn) {}
  std::vector<std::shared_ptr<Expression>*> GetSubexpressions() override { return {}; }
  bool Equals(const Node& other) const override;

  ExpressionPtr base;
  uint64_t index;
};

class TopLevelField : public Expression {
 public:
  TopLevelField(const SourceInfo& sourceIn, std::string nameIn)
      : Expression(sourceIn), name(std::move(nameIn)) {}
  std::vector<std::shared_ptr<Expression>*> GetSubexpressions() override { return {}; }
  bool Equals(const Node& other) const override;

  std::string name;
};

// $name
class Variable : public Expression {
 public:
  Variable(const SourceInfo& sourceIn, std::string nameIn)
      : Expression(sourceIn), name(std::move(nameIn)) {}
  std::vector<std::shared_ptr<Expression>*> GetSubexpressions() override { return {}; }
  bool Equals(const Node& other) const override;
  void Print(TreePrinter& printer) const override;

  std::string name;
};

// A call by name, bound to the function registry later; the name keeps a trailing '~'.
class UnresolvedFunction : public Expression {
 public:
  UnresolvedFunction(const SourceInfo& sourceIn, std::string nameIn, ExpressionList argumentsIn)
      : Expression(sourceIn), name(std::move(nameIn)), arguments(std::move(argumentsIn)) {}
  std::vector<std::shared_ptr<Expression>*> GetSubexpressions() override;
  bool Equals(const Node& other) const override;
  std::string TypeName() const override { return name; }

  std::string name;
  ExpressionList arguments;
};

// relationship of [filter]: the one child is the nested event filter.
class ProcessCheck : public Expression {
 public:
  ProcessCheck(const SourceInfo& sourceIn, std::shared_ptr<EventFilter> filterIn);
  std::vector<std::shared_ptr<Expression>*> GetSubexpressions() override { return {}; }
  std::vector<const Node*> GetChildren() const override;

  std::shared_ptr<EventFilter> filter;
};

class ChildOf : public ProcessCheck {
 public:
  using ProcessCheck::ProcessCheck;
};

class DescendantOf : public ProcessCheck {
 public:
  using ProcessCheck::ProcessCheck;
};

class EventOf : public ProcessCheck {
 public:
  using ProcessCheck::ProcessCheck;
};

}  // namespace RulqLib::Ast
