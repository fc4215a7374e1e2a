#include <gtest/gtest.h>

#include <cmath>

#include "Internal.h"
#include "Render.h"
#include "TypedInternal.h"
#include "Types.h"
#include "Validate.h"

using namespace kelvara;

namespace {

template <class T>
Err Check(const std::string& validator, T value, const std::string& param = "") {
  std::vector<validatorTag> tags;
  Err e = parseValidatorTags(param.empty() ? validator : validator + "=" + param, tags);
  if (e) return e;
  return runValidators(Typed(value), tags);
}

TEST(ValidateTest, BuiltinValidators) {
  using ns = std::chrono::nanoseconds;
  struct Case {
    const char* name;
    Err got;
    Err want;  // null: passes
  } cases[] = {
      {"nonzero int 0", Check("nonzero", int64_t(0)), ReasonZeroValue},
      {"nonzero uint 3", Check("nonzero", uint8_t(3)), nullptr},
      {"nonzero float 0", Check("nonzero", 0.0), ReasonZeroValue},
      {"nonzero float -0", Check("nonzero", -0.0), ReasonZeroValue},
      {"nonzero NaN", Check("nonzero", std::nan("")), nullptr},
      {"nonzero duration", Check("nonzero", ns(0)), ReasonZeroValue},
      {"nonzero empty text", Check("nonzero", std::string()), ReasonStringNotSet},
      {"nonzero empty list", Check("nonzero", std::vector<int>{}), ReasonEmptyArray},
      {"nonzero empty map", Check("nonzero", std::map<std::string, int>{}), ReasonEmptyMap},
      {"nonzero pointer to 0", Check("nonzero", std::make_shared<int64_t>(0)), ReasonZeroValue},
      {"nonzero pointer to empty text", Check("nonzero", std::make_shared<std::string>()), nullptr},
      {"nonzero null pointer", Check("nonzero", std::shared_ptr<int64_t>()), nullptr},
      {"nonzero empty regexp", Check("nonzero", Regexp()), ReasonRegexNotSet},
      {"positive 0", Check("positive", int64_t(0)), nullptr},
      {"positive -1", Check("positive", int32_t(-1)), ReasonNegativeValue},
      {"positive NaN", Check("positive", std::nan("")), ReasonNegativeValue},
      {"positive uint", Check("positive", uint64_t(0)), nullptr},
      {"positive text", Check("positive", std::string("-1")), nullptr},
      {"positive duration", Check("positive", ns(-1)), ReasonNegativeValue},
      {"required 0", Check("required", int64_t(0)), ReasonRequiredMissing},
      {"required 0.0", Check("required", 0.0), ReasonRequiredMissing},
      {"required empty text", Check("required", std::string()), ReasonStringNotSet},
      {"required text", Check("required", std::string("x")), nullptr},
      {"required null pointer", Check("required", std::shared_ptr<std::string>()), ReasonRequiredMissing},
      {"required pointer to empty", Check("required", std::make_shared<std::string>()), nullptr},
      {"required empty list", Check("required", std::vector<int>{}), ReasonEmptyArray},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
  std::vector<validatorTag> req;
  ASSERT_FALSE(parseValidatorTags("required", req));
  EXPECT_EQ(runValidators(TypedRef{}, req), ReasonRequiredMissing);
  EXPECT_EQ(runValidators(TypedRef{&typeinfo_of<std::vector<int>>(), nullptr}, req), ReasonRequiredMissing);
  std::vector<validatorTag> nz;
  ASSERT_FALSE(parseValidatorTags("nonzero", nz));
  EXPECT_FALSE(runValidators(TypedRef{&typeinfo_of<std::vector<int>>(), nullptr}, nz));
}

TEST(ValidateTest, Bounds) {
  using ns = std::chrono::nanoseconds;
  struct Case {
    const char* name;
    Err got;
    const char* want;  // null: passes
  } cases[] = {
      {"min int", Check("min", int64_t(5), "10"), "requires value >= 10"},
      {"min int ok", Check("min", int64_t(10), "10"), nullptr},
      {"min hex", Check("min", int64_t(15), "0x10"), "requires value >= 0x10"},
      {"min hex ok", Check("min", int64_t(16), "0x10"), nullptr},
      {"min uint", Check("min", uint32_t(2), "3"), "requires value >= 3"},
      {"min float NaN", Check("min", std::nan(""), "0"), "requires value >= 0"},
      {"min text", Check("min", std::string("a"), "10"), nullptr},
      {"max int", Check("max", int64_t(11), "10"), "requires value <= 10"},
      {"max duration", Check("max", ns(std::chrono::seconds(90)), "1m"), "requires duration <= 1m"},
      {"max duration seconds", Check("max", ns(std::chrono::seconds(90)), "60"), "requires duration <= 60"},
      {"max duration ok", Check("max", ns(std::chrono::seconds(59)), "60"), nullptr},
      {"min duration fraction", Check("min", ns(std::chrono::milliseconds(400)), "0.5"), "requires duration >= 0.5"},
  };
  for (const auto& c : cases) {
    if (c.want) {
      ASSERT_TRUE(c.got) << c.name;
      EXPECT_EQ(c.got->Text(), c.want) << c.name;
    } else {
      EXPECT_FALSE(c.got) << c.name << ": " << c.got->Text();
    }
  }
  Err bad = Check("min", int64_t(5), "abc");
  ASSERT_TRUE(bad);
  EXPECT_NE(bad->Text().find("\"abc\""), std::string::npos);
  EXPECT_TRUE(Check("min", uint64_t(5), "-1"));
}

TEST(ValidateTest, TagSyntax) {
  std::vector<validatorTag> tags;
  ASSERT_FALSE(parseValidatorTags(" min = 3 , max=5", tags));
  ASSERT_EQ(tags.size(), 2u);
  EXPECT_EQ(tags[0].name, "min");
  EXPECT_EQ(tags[0].param, "3");
  EXPECT_EQ(tags[1].name, "max");
  EXPECT_EQ(tags[1].param, "5");
  ASSERT_FALSE(parseValidatorTags("", tags));
  EXPECT_TRUE(tags.empty());
  Err e = parseValidatorTags("required,", tags);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Text(), "unknown validator ''");
  e = parseValidatorTags("Required", tags);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Text(), "unknown validator 'Required'");
  EXPECT_EQ(RegisterValidator("min", nullptr), ReasonValidatorRegistered);
  EXPECT_FALSE(RegisterValidator("even", [](TypedRef v, const std::string&) -> Err {
    return v.p && v.t->kind == TypeKind::Int && readInt(v.t, v.p) % 2 ? MakeError("odd") : nullptr;
  }));
  EXPECT_TRUE(Check("even", int64_t(3)));
  EXPECT_FALSE(Check("even", int64_t(4)));
}

struct Queue {
  int64_t Workers = 1;
  std::string Name;
  double Rate = 1;
  std::vector<int64_t> Sizes;
  std::vector<std::string> Hosts;
  std::map<std::string, int> Weights;
  std::shared_ptr<std::string> Token;
};
void kelvara_describe(RecordBuilder<Queue>& b) {
  b.field("Workers", &Queue::Workers, R"(config:"workers" validate:"nonzero")")
      .field("Name", &Queue::Name, R"(config:"name" validate:"required")")
      .field("Rate", &Queue::Rate, R"(config:"rate" validate:"nonzero")")
      .field("Sizes", &Queue::Sizes, R"(config:"sizes" validate:"nonzero")")
      .field("Hosts", &Queue::Hosts, R"(config:"hosts" validate:"required")")
      .field("Weights", &Queue::Weights, R"(config:"weights" validate:"nonzero")")
      .field("Token", &Queue::Token, R"(config:"token" validate:"required")");
}
struct Service {
  Queue Q;
};
void kelvara_describe(RecordBuilder<Service>& b) { b.field("Q", &Service::Q, R"(config:"queue")"); }

TEST(ValidateTest, FieldsDuringUnpack) {
  const char* base = "queue: {name: n, hosts: [h], token: t";
  struct Case {
    std::string extra;
    const char* want;  // null: passes
  } cases[] = {
      {"", nullptr},
      {", workers: 0", "zero value accessing 'queue.workers'"},
      {", rate: 0.0", "zero value accessing 'queue.rate'"},
      {", rate: .nan", nullptr},
      {", sizes: [1, 0]", "zero value accessing 'queue.sizes.1'"},
      {", sizes: []", "empty array accessing 'queue.sizes'"},
      {", hosts: [\"\"]", "string value is not set accessing 'queue.hosts.0'"},
      {", hosts: []", "empty array accessing 'queue.hosts'"},
      {", weights: {}", "empty map accessing 'queue.weights'"},
  };
  for (const auto& c : cases) {
    Service s;
    Err e = Unpack(Yaml(std::string(base) + c.extra + "}"), &s, {PathSep(".")});
    if (c.want) {
      ASSERT_TRUE(e) << c.extra;
      EXPECT_EQ(e->Text(), c.want) << c.extra;
      EXPECT_EQ(AsError(e)->Path(), "");
    } else {
      EXPECT_FALSE(e) << c.extra << ": " << e->Text();
    }
  }
  struct Missing {
    const char* yaml;
    const char* want;
  } missing[] = {
      {"queue: {hosts: [h], token: t}", "string value is not set accessing 'queue.name'"},
      {"queue: {name: n, token: t}", "missing required field accessing 'queue.hosts'"},
      {"queue: {name: n, hosts: [h]}", "missing required field accessing 'queue.token'"},
      {"queue: {name: n, hosts: [h], token: t, workers: null}", nullptr},
  };
  for (const auto& m : missing) {
    Service s;
    Err e = Unpack(Yaml(m.yaml), &s, {PathSep(".")});
    if (m.want) {
      ASSERT_TRUE(e) << m.yaml;
      EXPECT_EQ(e->Text(), m.want);
    } else {
      EXPECT_FALSE(e) << m.yaml;
    }
  }
  Service zero;
  Err e = Unpack(Yaml("queue: {name: n, hosts: [h], token: t, workers: 0, rate: 1}"), &zero);
  ASSERT_TRUE(e);
  EXPECT_EQ(AsError(e)->Reason(), ReasonZeroValue);
}

struct BadTag {
  int64_t X = 0;
};
void kelvara_describe(RecordBuilder<BadTag>& b) { b.field("X", &BadTag::X, R"(validate:"nope")"); }
struct Req {
  int64_t Count = 0;
};
void kelvara_describe(RecordBuilder<Req>& b) { b.field("Count", &Req::Count, R"(validate:"required")"); }

TEST(ValidateTest, TagErrorsAndRequiredNumbers) {
  BadTag b;
  Err e = Unpack(Yaml("x: 1"), &b);
  ASSERT_TRUE(e);
  EXPECT_EQ(AsError(e)->Class(), ClassImplementation);
  EXPECT_EQ(AsError(e)->Message(), "(assert) unknown validator 'nope'");

  Req r;
  e = Unpack(Yaml("count: 0"), &r);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Text(), "missing required field accessing 'count'");
}

}  // namespace
