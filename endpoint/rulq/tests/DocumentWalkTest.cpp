#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "Ast_Constant.h"
#include "Ast_DocumentWalk.h"
#include "Ast_Path.h"
#include "DescendantOfNames.h"
#include "FilterLibCompat.h"
#include "VM_Document.h"
#include "Value.h"

namespace {

using namespace RulqLib;
using Ast::ExpressionPtr;
using Types::PrimitiveTypeInfo;
using Types::TypeInfo;

const SourceInfo kAt{};

ExpressionPtr Slot(uint16_t index) {
  return std::make_shared<Ast::Variable>(kAt, index, TypeInfo());
}

// a.b.c == wanted, walked the way the list compiler builds it: one walk per key, each inner
// walk reading the value the outer one bound.
ExpressionPtr PathEquals(const std::vector<std::string>& keys, const std::string& wanted) {
  const auto depth = static_cast<uint16_t>(keys.size());
  ExpressionPtr test = std::make_shared<Ast::Equal>(
      kAt, std::make_shared<Ast::ChillerToString>(kAt, Slot(depth - 1)),
      std::make_shared<Ast::String>(kAt, wanted));
  for (size_t i = keys.size(); i-- > 0;)
    test = std::make_shared<Ast::ChillerAttrWalk>(
        kAt, keys[i], i == 0 ? nullptr : Slot(static_cast<uint16_t>(i - 1)), test);
  return test;
}

std::shared_ptr<Value::Map> MapOf(std::vector<std::pair<std::string, Value::Ptr>> members) {
  auto map = std::make_shared<Value::Map>();
  for (auto& [key, value] : members) EXPECT_EQ(map->Set(key, value), StatusCode::Success);
  return map;
}

Value::Ptr ListOf(std::vector<Value::Ptr> elements) {
  auto list = std::make_shared<Value::Vector>();
  for (Value::Ptr& element : elements) list->Push(element);
  return list;
}

Value::Ptr Text(const std::string& text) { return Value::String::Create(text); }

// process.parent is a list of maps, and each parent's names a list of texts.
std::shared_ptr<Value::Map> Document() {
  auto pid = std::make_shared<Value::Map>();
  EXPECT_EQ(pid->SetU64("pid", 7), StatusCode::Success);
  return MapOf({{"process",
                 MapOf({{"pid", pid->Find("pid") ? *pid->Find("pid") : nullptr},
                        {"entity_id", Text("E7")},
                        {"name", Text("sh")},
                        {"parent", ListOf({MapOf({{"names", ListOf({Text("init"), Text("1")})}}),
                                           MapOf({{"names", Text("bash")}})})}})}});
}

std::string RunOnDocument(const ExpressionPtr& condition, const Value::Map& document) {
  VM::Expression program;
  uint64_t emitted = 0;
  if (StatusCode status = condition->Compile(program, emitted, true); status != StatusCode::Success)
    return "compile " + std::to_string(status);
  if (emitted != program.instructions.size()) return "emitted count differs";
  VM::StackValue value;
  if (StatusCode status = VM::EvaluateOnDocument(program, document, value);
      status != StatusCode::Success)
    return "run " + std::to_string(status);
  return !value.present ? "null" : value.AsBool() ? "true" : "false";
}

TEST(DocumentWalkTest, RunsOverMapsWithListsAtEachLevel) {
  const auto document = Document();
  struct Case {
    std::vector<std::string> keys;
    const char* wanted;
    const char* value;
  };
  for (const Case& c : std::vector<Case>{
           {{"process", "name"}, "sh", "true"},
           {{"process", "name"}, "bash", "false"},
           {{"process", "pid"}, "7", "true"},
           {{"process", "parent", "names"}, "init", "true"},
           {{"process", "parent", "names"}, "1", "true"},
           {{"process", "parent", "names"}, "bash", "true"},
           {{"process", "parent", "names"}, "zsh", "false"},
           {{"process", "missing"}, "x", "null"},
           {{"process", "name", "deeper"}, "x", "null"},
       }) {
    std::string path;
    for (const std::string& key : c.keys) path += key + ".";
    EXPECT_EQ(RunOnDocument(PathEquals(c.keys, c.wanted), *document), c.value) << path << c.wanted;
  }
  auto count = std::make_shared<Ast::Equal>(
      kAt, std::make_shared<Ast::ChillerToUint>(kAt, Slot(1)),
      std::make_shared<Ast::UnsignedInteger>(kAt, uint64_t{7}));
  auto walk = std::make_shared<Ast::ChillerAttrWalk>(
      kAt, "process", nullptr, std::make_shared<Ast::ChillerAttrWalk>(kAt, "pid", Slot(0), count));
  EXPECT_EQ(RunOnDocument(walk, *document), "true");
  // An event run has no document.
  VM::Expression program;
  uint64_t emitted = 0;
  ASSERT_EQ(walk->Compile(program, emitted, true), StatusCode::Success);
  VM::StackValue value;
  EXPECT_EQ(program.Evaluate(nullptr, value), StatusCode::UnexpectedFailure);
}

TEST(DocumentWalkTest, Listings) {
  VM::Expression program;
  uint64_t emitted = 0;
  ASSERT_EQ(PathEquals({"process", "name"}, "sh")->Compile(program, emitted, true),
            StatusCode::Success);
  ASSERT_EQ(PathEquals({"process", "pid"}, "7")->Compile(program, emitted, true),
            StatusCode::Success);
  EXPECT_EQ(VM::Disassemble(program),
            "0 PushDocument 0\n1 GetDocumentField 0 \"process\"\n2 SearchDocumentArray 9\n"
            "3 LoadVariable 0\n4 GetDocumentField 1 \"name\"\n5 SearchDocumentArray 5\n"
            "6 LoadVariable 1\n7 DocumentToString 0\n8 PushString 0 \"sh\"\n9 EqualString 0\n"
            "10 Halt 0\n11 Halt 0\n"
            "12 PushDocument 0\n13 GetDocumentField 0 \"process\"\n14 SearchDocumentArray 9\n"
            "15 LoadVariable 0\n16 GetDocumentField 2 \"pid\"\n17 SearchDocumentArray 5\n"
            "18 LoadVariable 1\n19 DocumentToString 0\n20 PushString 1 \"7\"\n21 EqualString 0\n"
            "22 Halt 0\n23 Halt 0\n");
  EXPECT_EQ(program.keys.size(), 3u);

  FilterLibCompat::IsDescendentOf descends(
      kAt, {std::make_shared<Ast::String>(kAt, "init"), std::make_shared<Ast::String>(kAt, "sshd")});
  EXPECT_EQ(descends.GetSubexpressions().size(), 2u);
  TypeInfo type;
  ASSERT_EQ(descends.GetType(type), StatusCode::Success);
  EXPECT_TRUE(type.IsPrimitive(PrimitiveTypeInfo::Boolean));
  VM::Expression names;
  emitted = 0;
  ASSERT_EQ(descends.Compile(names, emitted, true), StatusCode::Success);
  EXPECT_EQ(VM::Disassemble(names),
            "0 PushString 0 \"init\"\n1 PushString 1 \"sshd\"\n2 PushUnsigned 0 =2\n"
            "3 DescendantOfNames 0\n");
  FilterLibCompat::IsDescendentOf number(kAt, {std::make_shared<Ast::UnsignedInteger>(kAt, uint64_t{1})});
  EXPECT_EQ(number.GetType(type), StatusCode::SemanticErrorInRulqSource);
}

TEST(DocumentWalkTest, TypingAndEquality) {
  auto nullTest = std::make_shared<Ast::ChillerAttrWalk>(
      kAt, "a", nullptr, std::make_shared<Ast::Null>(kAt));
  TypeInfo type;
  EXPECT_EQ(nullTest->GetType(type), StatusCode::SemanticErrorInRulqSource);
  const ExpressionPtr object = Slot(0);
  auto predicate = std::make_shared<Ast::Boolean>(kAt, true);
  Ast::ChillerAttrWalk a(kAt, "k", object, predicate);
  Ast::ChillerAttrWalk same(kAt, "k", object, predicate);
  Ast::ChillerAttrWalk equalObject(kAt, "k", Slot(0), predicate);
  Ast::ChillerAttrWalk otherName(kAt, "j", object, predicate);
  EXPECT_TRUE(a.Equals(same));
  EXPECT_FALSE(a.Equals(equalObject));
  EXPECT_FALSE(a.Equals(otherName));
}

StatusCode DescendsFromInit(uint32_t pid, std::string_view entity,
                            const std::vector<std::string_view>& names, bool& matched) {
  matched = pid == 7 && entity == "E7" && !names.empty() && names[0] == "init";
  return StatusCode::Success;
}

TEST(DocumentWalkTest, DescendantOfNamesReadsTheDocumentsProcess) {
  FilterLibCompat::IsDescendentOf descends(kAt, {std::make_shared<Ast::String>(kAt, "init")});
  const auto document = Document();
  EXPECT_EQ(RunOnDocument(std::shared_ptr<Ast::Expression>(&descends, [](Ast::Expression*) {}), *document),
            "null");
  VM::RegisterDescendantOfNames(DescendsFromInit);
  EXPECT_EQ(RunOnDocument(std::shared_ptr<Ast::Expression>(&descends, [](Ast::Expression*) {}), *document),
            "true");
  EXPECT_EQ(RunOnDocument(std::shared_ptr<Ast::Expression>(&descends, [](Ast::Expression*) {}), Value::Map()),
            "null");
  VM::RegisterDescendantOfNames(nullptr);
}

TEST(FilterLibCompatTest, SplitPath) {
  struct Row {
    const char* text;
    std::vector<std::string> segments;
  };
  for (const Row& row : std::vector<Row>{{"process.parent.name", {"process", "parent", "name"}},
                                         {"a..b", {"a", "b"}},
                                         {".a.", {"a"}},
                                         {"", {}},
                                         {"...", {}},
                                         {"name", {"name"}}})
    EXPECT_EQ(FilterLibCompat::SplitPath(row.text), row.segments) << row.text;
}

// The programs go before their tracker; under the address checker a wrong order is a fault.
TEST(FilterLibCompatTest, CompiledListChargesItsOwnTracker) {
  auto list = std::make_shared<FilterLibCompat::CompiledExceptionList>();
  auto& body = *list->body;
  uint64_t emitted = 0;
  ASSERT_EQ(PathEquals({"process", "name"}, "sh")->Compile(body.program, emitted, true),
            StatusCode::Success);
  body.namedPrograms.push_back({VM::Expression(&body.tracker), "first", 1});
  ASSERT_EQ(PathEquals({"a"}, "b")->Compile(body.namedPrograms.back().program, emitted, true),
            StatusCode::Success);
  EXPECT_GT(body.tracker.bytes, 0u);
  EXPECT_EQ(body.tracker.parent, nullptr);
  list.reset();
}

}  // namespace
