#include <cstddef>
#include <cstdint>
#include <memory>
#include <cstring>
#include <string>

#include "Ast_Node.h"
#include "Environment.h"
#include "Parser.h"
#include "GeneratedRoad.h"

namespace {

using RulqLib::Types::PrimitiveTypeInfo;
using RulqLib::Types::TypeInfo;

TypeInfo Primitive(PrimitiveTypeInfo code) { return TypeInfo::MakePrimitive(code); }

// A small process kind and an event of it, so the harness needs nothing of the event library.
const EventSchema& Schema() {
  static const EventSchema schema = [] {
    RulqLib::Types::FieldMap parent{{"pid", Primitive(PrimitiveTypeInfo::UnsignedInteger)},
                                    {"name", Primitive(PrimitiveTypeInfo::String)}};
    RulqLib::Types::FieldMap process{
        {"pid", Primitive(PrimitiveTypeInfo::UnsignedInteger)},
        {"name", Primitive(PrimitiveTypeInfo::String)},
        {"interactive", Primitive(PrimitiveTypeInfo::Boolean)},
        {"args", TypeInfo::MakeArray(Primitive(PrimitiveTypeInfo::String))},
        {"parent", TypeInfo::MakeObject(std::move(parent))}};
    RulqLib::Types::FieldMap root{{"process", TypeInfo::MakeObject(std::move(process))}};
    EventSchema built;
    built.eventTypes["process"] = {uint64_t{1} << 4, TypeInfo::MakeObject(std::move(root))};
    built.anyFields = TypeInfo::Clone(built.eventTypes["process"].eventFields);
    return built;
  }();
  return schema;
}

std::shared_ptr<const RulqLib::EventRecord> Event() {
  DataElementList parent;
  parent.AddUnsigned("pid", 1);
  DataElementList process;
  process.AddUnsigned("pid", 42);
  process.AddString("name", std::string("bash"));
  std::vector<DataElement> args;
  args.push_back(DataElement::FromString("-c"));
  process.AddArray("args", args);
  process.AddList("parent", parent);
  DataElementList root;
  root.AddList("process", process);
  auto record = std::make_shared<RulqLib::EventRecord>();
  record->kindMask = uint64_t{1} << 4;
  record->root = DataElement::FromList(std::move(root));
  return record;
}

bool SamePositions(const RulqLib::Ast::Node* a, const RulqLib::Ast::Node* b) {
  if (a == nullptr || b == nullptr) return a == b;
  const RulqLib::SourceInfo& x = a->source;
  const RulqLib::SourceInfo& y = b->source;
  if (x.startLine != y.startLine || x.startColumn != y.startColumn ||
      x.startOffset != y.startOffset || x.stopLine != y.stopLine ||
      x.stopColumn != y.stopColumn || x.stopOffset != y.stopOffset)
    return false;
  const std::vector<const RulqLib::Ast::Node*> mine = a->GetChildren();
  const std::vector<const RulqLib::Ast::Node*> theirs = b->GetChildren();
  if (mine.size() != theirs.size()) return false;
  for (size_t i = 0; i < mine.size(); ++i) {
    if (!SamePositions(mine[i], theirs[i])) return false;
  }
  return true;
}

}  // namespace

// Whatever the text, the parser answers with success and a tree, or with its one refusal
// status and the output untouched; a tree prints and equals itself (no literal can hold NaN).
// A parsed rule is then added and run once: it is accepted or refused with a status of bad
// input, never an unexpected one, and yields at most its own match.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  text.resize(strnlen(text.c_str(), text.size()));
  std::shared_ptr<RulqLib::Ast::Query> query;
  const StatusCode status = RulqLib::Parser::ParseQuery(text.c_str(), query);
  // The generated parser alone gives the same verdict and the same tree.
  std::shared_ptr<RulqLib::Ast::Query> generated;
  if (RulqLib::Parser::ParseQueryGenerated(text.c_str(), generated) != status) __builtin_trap();
  if (status == 0 && (!RulqLib::Ast::NodesEqual(query.get(), generated.get()) ||
                      RulqLib::Ast::PrintTree(*query) != RulqLib::Ast::PrintTree(*generated) ||
                      !SamePositions(query.get(), generated.get())))
    __builtin_trap();
  if (status != 0) {
    if (status != StatusCode::FailedToParseRulqSource || query) __builtin_trap();
    return 0;
  }
  if (!query || !query->source.source || *query->source.source != text) __builtin_trap();
  const std::string printed = RulqLib::Ast::PrintTree(*query);
  if (printed.empty()) __builtin_trap();
  if (!RulqLib::Ast::NodesEqual(query.get(), query.get())) __builtin_trap();

  RulqLib::Environment environment(Schema());
  const StatusCode added = environment.AddRule(text, "fuzz");
  if (added != 0 && added != StatusCode::SemanticErrorInRulqSource &&
      added != StatusCode::RulqCompilationFailed && added != StatusCode::ErrorWithRulqRegex &&
      added != StatusCode::NotImplemented && added != StatusCode::OutOfMemory)
    __builtin_trap();
  if ((added == 0) != (environment.Rules().size() == 1)) __builtin_trap();
  std::vector<RulqLib::QueryMatch> matches;
  environment.IngestEvent(Event(), matches);
  if (matches.size() > 1 || (matches.size() == 1 && matches[0].ruleId != "fuzz")) __builtin_trap();
  return 0;
}
