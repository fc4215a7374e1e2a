#include "Ast_Function.h"

namespace RulqLib::Ast {

void UnaryFunction::Print(TreePrinter& printer) const {
  printer.PrintNode(TypeName(), {{"arg", child.get(), {}, false}}, false);
}

void BinaryFunction::Print(TreePrinter& printer) const {
  printer.PrintNode(TypeName(),
                    {{"left", left.get(), {}, false}, {"right", right.get(), {}, false}}, false);
}

std::vector<std::shared_ptr<Expression>*> VariadicBinaryFunction::GetSubexpressions() {
  std::vector<std::shared_ptr<Expression>*> slots{&left};
  for (ExpressionPtr& right : rights) slots.push_back(&right);
  return slots;
}

std::vector<std::shared_ptr<Expression>*> VariadicFunction::GetSubexpressions() {
  std::vector<std::shared_ptr<Expression>*> slots;
  for (ExpressionPtr& argument : arguments) slots.push_back(&argument);
  return slots;
}

bool BinaryStringComparison::Equals(const Node& other) const {
  return caseSensitive == static_cast<const BinaryStringComparison&>(other).caseSensitive &&
         Node::Equals(other);
}

bool CaseAwareMatch::Equals(const Node& other) const {
  return caseSensitive == static_cast<const CaseAwareMatch&>(other).caseSensitive &&
         Node::Equals(other);
}

}  // namespace RulqLib::Ast
