#include "Ast_Node.h"

#include <cxxabi.h>

#include <algorithm>
#include <cstdlib>
#include <typeinfo>

#include "Ast_ArrayFunctions.h"
#include "Ast_Function.h"
#include "Ast_Path.h"
#include "Log.h"

namespace RulqLib::Ast {

namespace {

const std::string kIndent = "  ";

// Positions count decoded characters; the shared text holds UTF-8 bytes.
size_t ByteOffset(const std::string& text, size_t characters) {
  size_t seen = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (seen == characters) return i;
    ++seen;
  }
  return text.size();
}

void Indent(std::string& text, size_t depth) {
  for (size_t i = 0; i < depth; ++i) text += kIndent;
}

}  // namespace

void TreePrinter::PrintNode(const std::string& name, const std::vector<Entry>& entries,
                            bool singleLine) {
  text += name;
  text += '(';
  if (entries.empty()) {
    text += ')';
    return;
  }
  auto printEntry = [this](const Entry& entry) {
    text += entry.label;
    text += ": ";
    if (entry.isValue)
      text += entry.value;
    else if (entry.child == nullptr)
      text += "null";
    else
      entry.child->Print(*this);
  };
  if (singleLine) {
    for (size_t i = 0; i < entries.size(); ++i) {
      if (i > 0) text += ',';
      printEntry(entries[i]);
    }
    text += ')';
    return;
  }
  text += '\n';
  ++depth;
  for (const Entry& entry : entries) {
    Indent(text, depth);
    printEntry(entry);
    text += ",\n";
  }
  --depth;
  Indent(text, depth);
  text += ')';
}

Node::~Node() = default;

bool Node::Equals(const Node& other) const {
  const std::vector<const Node*> mine = GetChildren();
  const std::vector<const Node*> theirs = other.GetChildren();
  bool equal = mine.size() == theirs.size();
  for (size_t i = 0; equal && i < mine.size(); ++i) equal = NodesEqual(mine[i], theirs[i]);
  if (!equal) NV_TRACE_CLEANUP(StatusCode::NotEqual);
  return equal;
}

std::string Node::TypeName() const {
  const std::string name = DemangleTypeName(typeid(*this).name());
  const size_t colon = name.rfind(':');
  return colon == std::string::npos ? name : name.substr(colon + 1);
}

void Node::Print(TreePrinter& printer) const { PrintDefault(printer); }

void Node::PrintDefault(TreePrinter& printer) const {
  std::vector<TreePrinter::Entry> entries;
  const std::vector<const Node*> children = GetChildren();
  for (size_t i = 0; i < children.size(); ++i)
    entries.push_back({std::to_string(i), children[i], {}, false});
  printer.PrintNode(DemangleTypeName(typeid(*this).name()), entries, false);
}

std::vector<const Node*> Expression::GetChildren() const {
  std::vector<const Node*> children;
  for (std::shared_ptr<Expression>* slot : const_cast<Expression*>(this)->GetSubexpressions())
    children.push_back(slot->get());
  return children;
}

bool NodesEqual(const Node* a, const Node* b) {
  if (a == nullptr || b == nullptr || typeid(*a) != typeid(*b)) return false;
  return a->Equals(*b);
}

std::string DemangleTypeName(const char* mangled) {
  int status = 0;
  char* demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  if (status != 0 || demangled == nullptr) return mangled;
  std::string name = demangled;
  free(demangled);
  return name;
}

std::string PrintTree(const Node& node) {
  TreePrinter printer;
  node.Print(printer);
  return printer.text;
}

std::string Node::FormatError(const SourceInfo& source, const std::string& message) {
  std::string out = "Error at line:" + std::to_string(source.startLine + 1) +
                    ",column:" + std::to_string(source.startColumn + 1) + "\n" + message + "\n";
  if (!source.source) {
    NV_TRACE_CLEANUP(StatusCode::UnexpectedFailure);
    return out;
  }
  const std::string& text = *source.source;
  if (text.empty()) return out;
  const size_t start = ByteOffset(text, source.startOffset);
  const size_t stop = ByteOffset(text, source.stopOffset);
  const size_t newlineBefore = text.rfind('\n', std::min(start, text.size() - 1));
  const size_t begin = newlineBefore == std::string::npos ? 0 : newlineBefore + 1;
  size_t end = text.find('\n', stop);
  if (end == std::string::npos) end = text.size();
  if (end > begin) out.append(text, begin, end - begin);
  return out;
}

bool Node::DebugEnabled() { return Log::IsEnabled(LogDebug); }

void Node::LogDebugText(const std::string& text) { NV_LOG(LogDebug, "%s", text.c_str()); }

StatusCode Expression::ResolveNames(ResolveContext& context) {
  for (ExpressionPtr* slot : GetSubexpressions()) {
    if (!*slot) continue;
    if (StatusCode status = (*slot)->ResolveNames(context); status != StatusCode::Success) {
      NV_TRACE_CLEANUP(status);
      return status;
    }
  }
  return StatusCode::Success;
}

StatusCode Expression::ExtractArrays(std::vector<ArrayBinding>& bindings, ExpressionPtr&) {
  for (ExpressionPtr* slot : GetSubexpressions()) {
    if (!*slot) continue;
    ExpressionPtr replacement;
    if (StatusCode status = (*slot)->ExtractArrays(bindings, replacement);
        status != StatusCode::Success) {
      NV_TRACE_CLEANUP(status);
      return status;
    }
    if (replacement) *slot = std::move(replacement);
  }
  return StatusCode::Success;
}

StatusCode Expression::MakePredicate(ExpressionPtr& replacement) {
  std::vector<ArrayBinding> bindings;
  ExpressionPtr unused;
  if (StatusCode status = Expression::ExtractArrays(bindings, unused);
      status != StatusCode::Success) {
    NV_TRACE_CLEANUP(status);
    return status;
  }
  std::shared_ptr<Expression> result;
  try {
    result = std::static_pointer_cast<Expression>(shared_from_this());
  } catch (const std::bad_alloc&) {
    NV_TRACE_CLEANUP(StatusCode::OutOfMemory);
    return StatusCode::OutOfMemory;
  } catch (...) {
    NV_TRACE_CLEANUP(StatusCode::UnknownExceptionOccurred);
    return StatusCode::UnknownExceptionOccurred;
  }
  for (const ArrayBinding& binding : bindings) {
    auto variable = std::make_shared<Variable>(source, static_cast<uint16_t>(binding.variableIndex),
                                               binding.elementType);
    result = std::make_shared<ArraySearch>(source, binding.array, std::move(variable),
                                           std::move(result));
  }
  replacement = std::make_shared<CoalesceBool>(source, std::move(result));
  return StatusCode::Success;
}

StatusCode Expression::GetType(Types::TypeInfo& out) {
  if (!typeKnown) {
    Types::TypeInfo inferred;
    if (StatusCode status = InferType(inferred); status != StatusCode::Success) {
      NV_TRACE_CLEANUP(status);
      return status;
    }
    type = std::move(inferred);
    typeKnown = true;
  }
  if (&out != &type) out = type;
  return StatusCode::Success;
}

StatusCode Expression::ExpectPrimitive(Types::TypeInfo& out, bool allowNull) {
  if (StatusCode status = GetType(out); status != StatusCode::Success) {
    NV_TRACE_CLEANUP(status);
    return status;
  }
  if (out.kind == Types::TypeInfo::Primitive &&
      (allowNull || out.primitive != Types::PrimitiveTypeInfo::Null))
    return StatusCode::Success;
  return Refuse(source, [&] {
    return std::string("Expected a ") + (allowNull ? "" : "non-null ") + "primitive, not " +
           Types::TypeInfo::ToString(out);
  });
}

StatusCode Expression::ExpectConvertible(const Types::TypeInfo& wanted) {
  Types::TypeInfo actual;
  if (StatusCode status = GetType(actual); status != StatusCode::Success) {
    NV_TRACE_CLEANUP(status);
    return status;
  }
  Types::PrimitiveTypeInfo unified;
  if (Types::TypeInfo::Unify(actual, wanted, unified) == StatusCode::Success &&
      Types::TypeInfo::Equals(Types::TypeInfo::MakePrimitive(unified), wanted))
    return StatusCode::Success;
  return Refuse(source, [&] {
    return "Expected " + Types::TypeInfo::ToString(wanted) + ", not " +
           Types::TypeInfo::ToString(actual);
  });
}

StatusCode Expression::ExpectNumber(Types::TypeInfo& out) {
  if (StatusCode status = GetType(out); status != StatusCode::Success) {
    NV_TRACE_CLEANUP(status);
    return status;
  }
  if (out.kind == Types::TypeInfo::Primitive && out.primitive != Types::PrimitiveTypeInfo::Boolean &&
      out.primitive != Types::PrimitiveTypeInfo::String)
    return StatusCode::Success;
  return Refuse(source,
                [&] { return "Expected a number, not " + Types::TypeInfo::ToString(out); });
}

StatusCode Expression::ExpectType(Types::TypeInfo& out, const Types::TypeInfo& wanted,
                                  bool allowNull) {
  if (StatusCode status = GetType(out); status != StatusCode::Success) {
    NV_TRACE_CLEANUP(status);
    return status;
  }
  if (Types::TypeInfo::Equals(out, wanted) ||
      (allowNull && out.IsPrimitive(Types::PrimitiveTypeInfo::Null)))
    return StatusCode::Success;
  return Refuse(source, [&] {
    return "Expected " + Types::TypeInfo::ToString(wanted) + ", not " +
           Types::TypeInfo::ToString(out);
  });
}

StatusCode Expression::ExpectType(const Types::TypeInfo& wanted) {
  Types::TypeInfo out;
  return ExpectType(out, wanted, true);
}

}  // namespace RulqLib::Ast
