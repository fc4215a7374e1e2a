#include "Ast_Path.h"

#include "Ast_Query.h"

namespace RulqLib::Ast {

namespace {

bool BothEmptyOrEqual(const Node* a, const Node* b) {
  return (a == nullptr && b == nullptr) || NodesEqual(a, b);
}

}  // namespace

bool Attribute::Equals(const Node& other) const {
  const auto& that = static_cast<const Attribute&>(other);
  return name == that.name && BothEmptyOrEqual(base.get(), that.base.get());
}

bool Index::Equals(const Node& other) const {
  const auto& that = static_cast<const Index&>(other);
  return index == that.index && BothEmptyOrEqual(base.get(), that.base.get());
}

bool TopLevelField::Equals(const Node& other) const {
  return name == static_cast<const TopLevelField&>(other).name;
}

bool Variable::Equals(const Node& other) const {
  return name == static_cast<const Variable&>(other).name;
}

void Variable::Print(TreePrinter& printer) const {
  printer.PrintNode(TypeName(), {{"name", nullptr, name, true}}, true);
}

std::vector<std::shared_ptr<Expression>*> UnresolvedFunction::GetSubexpressions() {
  std::vector<std::shared_ptr<Expression>*> slots;
  for (ExpressionPtr& argument : arguments) slots.push_back(&argument);
  return slots;
}

bool UnresolvedFunction::Equals(const Node& other) const {
  return name == static_cast<const UnresolvedFunction&>(other).name && Node::Equals(other);
}

ProcessCheck::ProcessCheck(const SourceInfo& sourceIn, std::shared_ptr<EventFilter> filterIn)
    : Expression(sourceIn), filter(std::move(filterIn)) {}

std::vector<const Node*> ProcessCheck::GetChildren() const { return {filter.get()}; }

}  // namespace RulqLib::Ast
