#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "SourceInfo.h"
#include "StatusCode.h"
#include "Types.h"

struct EventSchema;

namespace RulqLib::VM {
class Expression;
}
namespace RulqLib::Mem {
class Tracker;
}

namespace RulqLib::Ast {

class Node;
class Expression;
using ExpressionPtr = std::shared_ptr<Expression>;

struct VariableBinding {
  uint16_t index = 0;
  Types::TypeInfo type;
};

// What names resolve against; borrowed from the query node that builds it.
struct ResolveContext {
  const EventSchema* schema = nullptr;
  const std::string* eventTypeName = nullptr;
  const Types::TypeInfo* eventFields = nullptr;
  std::map<std::string, VariableBinding> variables;
};

// One array that a predicate searches, with the loop slot that stands for its element.
struct ArrayBinding {
  ExpressionPtr array;
  int16_t variableIndex = 0;
  Types::TypeInfo elementType;
};

// The readable form of a tree: nested entries one per line, two spaces per level, or a
// single-line form for leaves.
struct TreePrinter {
  struct Entry {
    std::string label;
    const Node* child = nullptr;  // printed with its own Print; null prints "null"
    std::string value;            // used when the entry is a leaf value
    bool isValue = false;
  };

  void PrintNode(const std::string& name, const std::vector<Entry>& entries, bool singleLine);

  std::string text;
  size_t depth = 0;
};

class Node : public std::enable_shared_from_this<Node> {
 public:
  explicit Node(const SourceInfo& sourceIn) : source(sourceIn) {}
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  // Structural equality; the caller guarantees that other has this node's dynamic type.
  virtual bool Equals(const Node& other) const;
  // The class's short name: the demangled name after its last ':'.
  virtual std::string TypeName() const;
  virtual ~Node();
  // The children in order, empty slots as null; for reading only.
  virtual std::vector<const Node*> GetChildren() const = 0;
  virtual void Print(TreePrinter& printer) const;

  // "Error at line:L,column:C", the message and the query lines the position spans, for debug
  // log lines only.
  static std::string FormatError(const SourceInfo& source, const std::string& message);
  // Logs the positioned text of the message at debug level (built only when that level is on)
  // and gives SemanticErrorInRulqSource.
  template <class MakeMessage>
  static StatusCode Refuse(const SourceInfo& where, MakeMessage makeMessage) {
    if (DebugEnabled()) LogDebugText(FormatError(where, makeMessage()));
    return StatusCode::SemanticErrorInRulqSource;
  }
  static bool DebugEnabled();
  static void LogDebugText(const std::string& text);

  SourceInfo source;

 protected:
  // The qualified class name with the children labelled by position.
  void PrintDefault(TreePrinter& printer) const;
};

class Expression : public Node {
 public:
  using Node::Node;
  // The operand slots in operand order, so a pass can replace an operand in place.
  virtual std::vector<std::shared_ptr<Expression>*> GetSubexpressions() = 0;
  std::vector<const Node*> GetChildren() const override;

  virtual StatusCode ResolveNames(ResolveContext& context);
  // Called where a verdict is needed; replacement stays empty when this node stays.
  virtual StatusCode MakePredicate(ExpressionPtr& replacement);
  // Array-valued paths register a binding and hand back the loop variable that replaces them.
  virtual StatusCode ExtractArrays(std::vector<ArrayBinding>& bindings, ExpressionPtr& replacement);
  // Only GetType calls it.
  virtual StatusCode InferType(Types::TypeInfo& out) = 0;
  // Appends the node's code, counting each instruction; flag: only the truth of the value
  // matters.
  virtual StatusCode Compile(VM::Expression& program, uint64_t& emitted, bool flag) = 0;

  // The node's code followed by the conversion to the wanted primitive; a null-typed node is
  // one PushNull.
  StatusCode CompileAs(VM::Expression& program, const Types::TypeInfo& wanted, uint64_t& emitted,
                       bool flag);
  StatusCode CompileAsPrimitive(VM::Expression& program, Types::PrimitiveTypeInfo code,
                                uint64_t& emitted);
  // A finished program whose value has the wanted primitive type.
  StatusCode CompileProgram(Mem::Tracker* tracker, VM::Expression& out,
                            const Types::TypeInfo& wanted, bool flag);

  // The cached result type, inferred on first success; a failure leaves the cache unknown.
  StatusCode GetType(Types::TypeInfo& out);

  StatusCode ExpectPrimitive(Types::TypeInfo& out, bool allowNull);
  StatusCode ExpectConvertible(const Types::TypeInfo& wanted);
  StatusCode ExpectNumber(Types::TypeInfo& out);
  StatusCode ExpectType(Types::TypeInfo& out, const Types::TypeInfo& wanted, bool allowNull);
  StatusCode ExpectType(const Types::TypeInfo& wanted);

  Types::TypeInfo type;
  bool typeKnown = false;
};
using ExpressionList = std::vector<ExpressionPtr>;

// Same dynamic type and Equals; two null pointers are not equal.
bool NodesEqual(const Node* a, const Node* b);

// The compiler's demangled form of a type name, or the mangled name when that fails.
std::string DemangleTypeName(const char* mangled);

// The whole tree's readable form.
std::string PrintTree(const Node& node);

}  // namespace RulqLib::Ast
