#include <google/protobuf/struct.pb.h>
#include <google/protobuf/util/json_util.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "GrpcLib.h"
#include "Value.h"

namespace {

using google::protobuf::Struct;

Struct FromJson(const std::string& json) {
  Struct s;
  EXPECT_TRUE(google::protobuf::util::JsonStringToMessage(json, &s).ok()) << json;
  return s;
}

google::protobuf::Value Number(double x) {
  google::protobuf::Value v;
  v.set_number_value(x);
  return v;
}

struct NumberCase {
  const char* name;
  double input;
  Value::Type type;
  const char* json;
};

class NumberKindTest : public testing::TestWithParam<NumberCase> {};

TEST_P(NumberKindTest, PicksTheDocumentKind) {
  const NumberCase& c = GetParam();
  Struct s;
  (*s.mutable_fields())["n"] = Number(c.input);
  Value::Map document;
  ASSERT_EQ(GrpcLib::StructToDocument(s, document), 0);
  const auto* value = document.Entries().Find("n");
  ASSERT_NE(value, nullptr);
  EXPECT_EQ((*value)->GetType(), c.type);
  if (c.json != nullptr) {
    EXPECT_EQ(document.ToJson(), c.json);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Numbers, NumberKindTest,
    testing::Values(NumberCase{"One", 1, Value::Type::U64, R"({"n":1})"},
                    NumberCase{"Fraction", 1.5, Value::Type::Double, R"({"n":1.5})"},
                    NumberCase{"Negative", -3, Value::Type::S64, R"({"n":-3})"},
                    NumberCase{"NegativeZero", -0.0, Value::Type::U64, R"({"n":0})"},
                    NumberCase{"AboveTwoTo52", 4503599627370497.0, Value::Type::U64,
                               R"({"n":4503599627370497})"},
                    NumberCase{"LowestS64", -9223372036854775808.0, Value::Type::S64,
                               R"({"n":-9223372036854775808})"},
                    NumberCase{"TwoTo64", 18446744073709551616.0, Value::Type::Double, nullptr},
                    NumberCase{"BelowS64", -1e19, Value::Type::Double, nullptr},
                    NumberCase{"Infinity", INFINITY, Value::Type::Double, nullptr},
                    NumberCase{"NaN", NAN, Value::Type::Double, nullptr}),
    [](const testing::TestParamInfo<NumberCase>& param) { return std::string(param.param.name); });

TEST(StructToDocumentTest, NaNStaysNaN) {
  Struct s;
  (*s.mutable_fields())["n"] = Number(NAN);
  Value::Map document;
  ASSERT_EQ(GrpcLib::StructToDocument(s, document), 0);
  double x = 0;
  ASSERT_EQ(document.GetDouble("n", x), 0);
  EXPECT_TRUE(std::isnan(x));
}

struct ShapeCase {
  const char* name;
  const char* json;
  const char* document;
};

class ShapeTest : public testing::TestWithParam<ShapeCase> {};

TEST_P(ShapeTest, Converts) {
  Value::Map document;
  ASSERT_EQ(GrpcLib::StructToDocument(FromJson(GetParam().json), document), 0);
  EXPECT_EQ(document.ToJson(), GetParam().document);
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, ShapeTest,
    testing::Values(ShapeCase{"Empty", "{}", "{}"},
                    ShapeCase{"EmptyListAddsNoKey", R"({"l":[],"a":true})", R"({"a":true})"},
                    ShapeCase{"MixedList", R"({"l":[1,"s",null,true,{"n":2}]})",
                              R"({"l":[1,"s",null,true,{"n":2}]})"},
                    ShapeCase{"EmptyStruct", R"({"m":{}})", R"({"m":{}})"},
                    ShapeCase{"DottedKeyNotSplit", R"({"a.b":"x"})", R"({"a.b":"x"})"},
                    ShapeCase{"Nested", R"({"m":{"k":{"v":-1.25}}})", R"({"m":{"k":{"v":-1.25}}})"}),
    [](const testing::TestParamInfo<ShapeCase>& param) { return std::string(param.param.name); });

TEST(StructToDocumentTest, KindlessListElementIsDropped) {
  Struct s;
  auto* list = (*s.mutable_fields())["l"].mutable_list_value();
  list->add_values();
  *list->add_values() = Number(2);
  Value::Map document;
  ASSERT_EQ(GrpcLib::StructToDocument(s, document), 0);
  EXPECT_EQ(document.ToJson(), R"({"l":[2]})");
}

// Both failing shapes end the conversion, also one level down.
TEST(StructToDocumentTest, RefusedShapes) {
  struct Case {
    const char* name;
    std::function<void(Struct&)> build;
  };
  const Case cases[] = {
      {"ListInList", [](Struct& s) { (*s.mutable_fields())["l"].mutable_list_value()->add_values()->mutable_list_value(); }},
      {"KindlessField", [](Struct& s) { (*s.mutable_fields())["k"]; }},
      {"KindlessInNested",
       [](Struct& s) { (*(*s.mutable_fields())["m"].mutable_struct_value()->mutable_fields())["k"]; }},
      {"ListInListInElement",
       [](Struct& s) {
         auto* element = (*s.mutable_fields())["l"].mutable_list_value()->add_values()->mutable_struct_value();
         (*element->mutable_fields())["x"].mutable_list_value()->add_values()->mutable_list_value();
       }},
  };
  for (const Case& c : cases) {
    Struct s;
    c.build(s);
    Value::Map document;
    EXPECT_EQ(GrpcLib::StructToDocument(s, document), -37) << c.name;
  }
}

}  // namespace
