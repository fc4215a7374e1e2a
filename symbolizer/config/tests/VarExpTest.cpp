#include <gtest/gtest.h>

#include <cstdlib>

#include "Internal.h"
#include "Render.h"
#include "Types.h"

using namespace kelvara;

namespace {

const OptionList expand = {PathSep("."), doVarExp};
const OptionList expandEnv = {PathSep("."), doResolveEnv, doVarExp};

ConfigPtr Tree(std::initializer_list<std::pair<const std::string, Any>> entries, const OptionList& opts = expand) {
  ConfigPtr c;
  Err e = NewFrom(Any(Any::Dict(entries)), opts, c);
  EXPECT_FALSE(e) << e->Text();
  return c;
}

Any T(const char* s) { return Any(std::string(s)); }

// The value at path after resolution, rendered, or the error text.
std::string Read(const ConfigPtr& c, const std::string& path, const OptionList& opts = expand) {
  Options o = makeOptions(opts);
  ValuePtr v;
  if (Err e = c->getField(path, -1, o, v)) return "error: " + e->Text();
  Any a;
  if (Err e = v->reify(o, a)) return "error: " + e->Text();
  return Render(a);
}

TEST(VarExpTest, ReferencesAndSplices) {
  auto c = Tree({{"a", Any(Any::Dict{{"b", Any(uint64_t(80))}, {"sub", Any(Any::Dict{{"x", T("y")}})}})},
                 {"p", Any(uint64_t(80))},
                 {"one", Any(uint64_t(1))},
                 {"two", Any(uint64_t(2))},
                 {"name", T("p")},
                 {" a ", T("spaced")},
                 {"a}b", T("braced")},
                 {"empty", T("")},
                 {"spaces", T("  ")},
                 {"nulltext", T("null")},
                 {"ref", T("${a.b}")},
                 {"refsub", T("${a.sub}")},
                 {"text", T("port ${p}")},
                 {"joined", T("${p}0")},
                 {"list", T("${one},${two}")},
                 {"indirect", T("${${name}}")},
                 {"spacedref", T("${ a }")},
                 {"escapedref", T("${a$}b}")},
                 {"escaped", T("$${a}")},
                 {"dollar", T("abc$")},
                 {"brace", T("a}b")},
                 {"def", T("${x:-d}")},
                 {"defcolon", T("${x:b:c}")},
                 {"defempty", T("${x:}")},
                 {"defset", T("${p:}")},
                 {"defemptyref", T("${empty:fallback}")},
                 {"alt", T("${p:+set}")},
                 {"altempty", T("${empty:+set}")},
                 {"altmissing", T("${x:+set}")},
                 {"errset", T("${p:?p is required}")},
                 {"errmissing", T("${x:?x is required}")},
                 {"errempty", T("${empty:?empty is required}")},
                 {"spaceref", T("${spaces}x")},
                 {"spacesonly", T("${spaces}${empty}")},
                 {"nullref", T("${nulltext}")},
                 {"missingref", T("${nothere}")},
                 {"missingsplice", T("x${nothere}")}});
  struct Case {
    const char* path;
    const char* want;
  } cases[] = {
      {"ref", "80"},
      {"refsub", "{x:\"y\"}"},
      {"text", "\"port 80\""},
      {"joined", "800"},
      {"list", "[1,2]"},
      {"indirect", "80"},
      {"spacedref", "\"spaced\""},
      {"escapedref", "\"braced\""},
      {"escaped", "\"${a}\""},
      {"dollar", "\"abc$\""},
      {"brace", "\"a}b\""},
      {"def", "\"-d\""},
      {"defcolon", "\"b:c\""},
      {"defempty", "\"\""},
      {"defset", "80"},
      {"defemptyref", "\"fallback\""},
      {"alt", "\"set\""},
      {"altempty", "\"set\""},
      {"altmissing", "\"\""},
      {"errset", "80"},
      {"errmissing", "error: x is required"},
      {"errempty", "error: empty is required"},
      {"spaceref", "\"x\""},
      {"spacesonly", "\"  \""},
      {"nullref", "\"null\""},
      {"missingref", "\"\""},
      {"missingsplice", "error: can not resolve reference: nothere"},
  };
  for (const auto& k : cases) EXPECT_EQ(Read(c, k.path), k.want) << k.path;

  Options o = makeOptions(expand);
  ValuePtr ref, target;
  ASSERT_FALSE(c->getField("ref", -1, o, ref));
  ValuePtr resolved;
  ASSERT_FALSE(ref->resolve(o, resolved));
  ASSERT_FALSE(c->getField("a.b", -1, o, target));
  EXPECT_EQ(resolved, target);  // the referenced value itself
  EXPECT_EQ(resolved->path(), "a.b");
}

TEST(VarExpTest, ParsedTexts) {
  auto c = Tree({{"t", T("[]")}, {"n", T("null")}, {"r1", T("x${t}")}, {"r2", T("${n}")}});
  EXPECT_EQ(Read(c, "r1"), "\"x[]\"");
  EXPECT_EQ(Read(c, "r2"), "\"null\"");  // a reference gives the referenced text value itself
  auto s = Tree({{"v", T("${a}${b}")}, {"a", T("[")}, {"b", T("]")}});
  EXPECT_EQ(Read(s, "v"), "null");
}

TEST(VarExpTest, SyntaxErrors) {
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"${}", "empty expansion parsing splice accessing config"},
      {"${:x}", "empty expansion parsing splice accessing config"},
      {"${a", "missing '}' parsing splice accessing config"},
      {"abc${", "missing '}' parsing splice accessing config"},
  };
  for (const auto& k : cases) {
    ConfigPtr c;
    Err e = NewFrom(Any(Any::Dict{{"k", T(k.text)}}), expand, c);
    ASSERT_TRUE(e) << k.text;
    EXPECT_EQ(e->Text(), k.want);
  }
}

TEST(VarExpTest, Cycles) {
  auto c = Tree({{"a", T("${b}")}, {"b", T("${a}")}, {"y", T("${z}-${z}")}, {"z", Any(uint64_t(1))}},
                expandEnv);
  std::string s;
  Err e = c->String("a", -1, s, expandEnv);
  ASSERT_TRUE(e);
  Err reason = AsError(e)->Reason();
  EXPECT_TRUE(isCyclicError(reason));
  EXPECT_EQ(reason->Text(), "cyclic reference detected for key: 'b'");
  // The same path twice in one text is no cycle.
  ASSERT_FALSE(c->String("y", -1, s, expandEnv));
  EXPECT_EQ(s, "1-1");
  auto mixed = Tree({{"a", T("${b}")}, {"b", T("x${a}")}}, expandEnv);
  e = mixed->String("a", -1, s, expandEnv);
  ASSERT_TRUE(e);
  EXPECT_TRUE(isCyclicError(AsError(e)->Reason()));
}

TEST(VarExpTest, EnvironmentFallback) {
  setenv("KELVARA_VX_NUM", "42", 1);
  setenv("KELVARA_VX_LIST", "a,b", 1);
  setenv("KELVARA_VX_OBJ", "{a:1}", 1);
  setenv("KELVARA_VX_EMPTY", "", 1);
  unsetenv("KELVARA_VX_UNSET");
  auto c = Tree({{"num", T("${KELVARA_VX_NUM}")},
                 {"list", T("${KELVARA_VX_LIST}")},
                 {"obj", T("${KELVARA_VX_OBJ}")},
                 {"empty", T("${KELVARA_VX_EMPTY}")},
                 {"unset", T("${KELVARA_VX_UNSET}")},
                 {"unsetdef", T("${KELVARA_VX_UNSET:fallback}")},
                 {"inner", T("x-${KELVARA_VX_NUM}")},
                 {"KELVARA_VX_NUM", T("tree wins")},
                 {"treefirst", T("${KELVARA_VX_NUM}")}},
                expandEnv);
  struct Case {
    const char* path;
    const char* want;
  } cases[] = {
      {"list", "[\"a\",\"b\"]"},
      {"obj", "\"{a:1}\""},
      {"unsetdef", "\"fallback\""},
      {"inner", "\"x-tree wins\""},
      {"treefirst", "\"tree wins\""},
  };
  for (const auto& k : cases) EXPECT_EQ(Read(c, k.path, expandEnv), k.want) << k.path;

  auto env = Tree({{"num", T("${KELVARA_VX_NUM}")}}, expandEnv);
  EXPECT_EQ(Read(env, "num", expandEnv), "42");
  uint64_t u = 0;
  ASSERT_FALSE(env->Uint("num", -1, u, expandEnv));
  EXPECT_EQ(u, 42u);

  for (const char* p : {"empty", "unset"}) {
    Options o = makeOptions(expandEnv);
    ValuePtr v, r;
    ASSERT_FALSE(c->getField(p, -1, o, v));
    EXPECT_EQ(v->resolve(o, r), ReasonMissingField) << p;
  }
}

TEST(VarExpTest, NoParseAndCopies) {
  const Option noParse = [](Options& o) { o.noParse = true; };
  auto c = Tree({{"a", Any(Any::Dict{{"b", Any(uint64_t(7))}})}, {"ref", T("${a.b}")}, {"splice", T("x${a.b}")}});
  OptionList np = {PathSep("."), doVarExp, noParse};
  EXPECT_EQ(Read(c, "ref", np), "7");
  EXPECT_EQ(Read(c, "splice", np), "error: parsing dynamic configs is disabled accessing 'splice'");

  auto other = Tree({{"a", Any(Any::Dict{{"b", Any(uint64_t(9))}})}});
  ASSERT_FALSE(other->setField("copied", -1, c->entry("ref")->cpy(Context{}), expand));
  EXPECT_EQ(Read(other, "copied"), "9");
}

struct Server {
  std::string Host;
  uint64_t Port = 0;
  std::vector<std::string> Hosts;
};
void kelvara_describe(RecordBuilder<Server>& b) {
  b.field("Host", &Server::Host, R"(config:"host")")
      .field("Port", &Server::Port, R"(config:"port")")
      .field("Hosts", &Server::Hosts, R"(config:"hosts")");
}

TEST(VarExpTest, UnpackResolves) {
  setenv("KELVARA_VX_PORT", "8200", 1);
  auto c = Yaml("defaults: {host: example}\nhost: ${defaults.host}\nport: ${KELVARA_VX_PORT}\nhosts: ${defaults.host},b",
                expandEnv);
  ASSERT_TRUE(c);
  Server s;
  ASSERT_FALSE(Unpack(c, &s, expandEnv));
  EXPECT_EQ(s.Host, "example");
  EXPECT_EQ(s.Port, 8200u);
  EXPECT_EQ(s.Hosts, (std::vector<std::string>{"example", "b"}));

  auto bad = Yaml("hosts: ${a:?a is required}", expandEnv);
  Err e = Unpack(bad, &s, expandEnv);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Text(), "a is required accessing 'hosts'");
}

}  // namespace
