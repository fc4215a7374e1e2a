#include "Ast_Node.h"

#include <cxxabi.h>

#include <algorithm>
#include <cstdlib>
#include <typeinfo>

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

}  // namespace RulqLib::Ast
