#include "support/AstText.h"

#include <cstdio>
#include <map>

#include "Ast_Constant.h"
#include "Ast_Function.h"
#include "Ast_Path.h"
#include "Ast_Query.h"

namespace RulqTest {

namespace {

using namespace RulqLib::Ast;

std::string List(const ExpressionList& items, const char* separator = ", ") {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += separator;
    out += AstText(items[i].get());
  }
  return out;
}

std::string Term(const SequenceTerm* term) {
  std::string out = "[" + AstText(term->filter.get()) + "]";
  if (!term->keys.empty()) out += " by " + List(term->keys);
  if (!term->alias.empty()) out += " as " + term->alias;
  return out + " #" + std::to_string(term->index);
}

}  // namespace

std::string AstText(const Node* node) {
  if (node == nullptr) return "<none>";
  if (dynamic_cast<const ParenthesizedNull*>(node)) return "(null)";
  if (dynamic_cast<const Null*>(node)) return "null";
  if (auto* n = dynamic_cast<const Boolean*>(node)) return n->value ? "true" : "false";
  if (auto* n = dynamic_cast<const UnsignedInteger*>(node)) return "u" + std::to_string(n->value);
  if (auto* n = dynamic_cast<const SignedInteger*>(node)) return "s" + std::to_string(n->value);
  if (auto* n = dynamic_cast<const Double*>(node)) {
    char buffer[64];
    snprintf(buffer, sizeof buffer, "d%.17g", n->value);
    return buffer;
  }
  if (auto* n = dynamic_cast<const String*>(node)) return "\"" + n->value + "\"";
  if (auto* n = dynamic_cast<const TopLevelField*>(node)) return n->name;
  if (auto* n = dynamic_cast<const Attribute*>(node)) return AstText(n->base.get()) + "." + n->name;
  if (auto* n = dynamic_cast<const Index*>(node))
    return AstText(n->base.get()) + "[" + std::to_string(n->position) + "]";
  if (auto* n = dynamic_cast<const Variable*>(node)) return "$" + n->name;
  if (auto* n = dynamic_cast<const UnresolvedFunction*>(node))
    return n->name + "(" + List(n->arguments) + ")";
  if (dynamic_cast<const NullTest*>(node))
    return "IsNull(" + AstText(static_cast<const UnaryFunction*>(node)->child.get()) + ")";
  if (dynamic_cast<const NotNullTest*>(node))
    return "IsNotNull(" + AstText(static_cast<const UnaryFunction*>(node)->child.get()) + ")";
  if (auto* n = dynamic_cast<const UnaryFunction*>(node))
    return n->TypeName() + "(" + AstText(n->child.get()) + ")";
  if (auto* n = dynamic_cast<const BinaryFunction*>(node))
    return n->TypeName() + "(" + AstText(n->left.get()) + ", " + AstText(n->right.get()) + ")";
  if (auto* n = dynamic_cast<const CaseAwareMatch*>(node))
    return n->TypeName() + (n->caseSensitive ? "" : "~") + "(" + AstText(n->left.get()) + "; " +
           List(n->rights) + ")";
  if (auto* n = dynamic_cast<const ProcessCheck*>(node))
    return n->TypeName() + "[" + AstText(n->filter.get()) + "]";
  if (auto* n = dynamic_cast<const EventFilter*>(node))
    return n->eventType + " where " + AstText(n->condition.get());
  if (auto* n = dynamic_cast<const SequenceTerm*>(node)) return Term(n);
  if (auto* n = dynamic_cast<const TimeSpan*>(node))
    return std::to_string(n->quantity) + "/" + std::to_string(n->unit);
  if (auto* n = dynamic_cast<const Sequence*>(node)) {
    std::string out = "sequence";
    if (n->maxspan) out += " maxspan=" + AstText(n->maxspan.get());
    for (const auto& term : n->terms) out += " " + Term(term.get());
    if (n->until) out += " until " + Term(n->until.get());
    return out;
  }
  return "?" + node->TypeName();
}

}  // namespace RulqTest
