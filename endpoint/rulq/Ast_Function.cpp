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

bool CaseAwareMatch::Equals(const Node& other) const {
  return caseSensitive == static_cast<const CaseAwareMatch&>(other).caseSensitive &&
         Node::Equals(other);
}

}  // namespace RulqLib::Ast
