#include <gtest/gtest.h>

#include <cmath>

#include "Internal.h"
#include "Render.h"
#include "Types.h"

using namespace kelvara;

namespace {

const OptionList dotted = {PathSep(".")};

struct Metrics {
  std::string Path = "/metrics";
  bool Enabled = false;
};
void kelvara_describe(RecordBuilder<Metrics>& b) {
  b.named("Metrics").field("Path", &Metrics::Path, R"(config:"path")").field("Enabled", &Metrics::Enabled, R"(config:"enabled")");
}

struct Tls {
  std::vector<std::string> Authorities;
  std::string Key;
};
void kelvara_describe(RecordBuilder<Tls>& b) {
  b.field("Authorities", &Tls::Authorities, R"(config:"certificate_authorities")").field("Key", &Tls::Key, R"(config:"key")");
}

struct Settings {
  std::string Host = "localhost:8200";
  std::shared_ptr<Tls> SSL;
  Metrics Metrics_;
  bool Verbose = false;
  uint64_t MemoryLimit = 0;
  uint64_t MemoryLimitTagged = 0;
  std::chrono::nanoseconds Timeout{std::chrono::seconds(5)};
  std::vector<int64_t> Ports;
  std::map<std::string, std::string> Labels;
  int Ignored = 1;
  int hidden = 2;
};
void kelvara_describe(RecordBuilder<Settings>& b) {
  b.named("Settings")
      .field("Host", &Settings::Host, R"(config:"host")")
      .field("SSL", &Settings::SSL, R"(config:"ssl")")
      .field("Metrics", &Settings::Metrics_, R"(config:"metrics")")
      .field("Verbose", &Settings::Verbose, R"(config:"verbose")")
      .field("MemoryLimit", &Settings::MemoryLimit)
      .field("MemoryLimitTagged", &Settings::MemoryLimitTagged, R"(config:"memory_limit")")
      .field("Timeout", &Settings::Timeout, R"(config:"timeout")")
      .field("Ports", &Settings::Ports, R"(config:"ports")")
      .field("Labels", &Settings::Labels, R"(config:"labels")")
      .field("Ignored", &Settings::Ignored, R"(config:"ignored,ignore")")
      .field("hidden", &Settings::hidden);
}

TEST(UnpackTest, NestedRecordsWithDefaults) {
  auto cfg = Yaml(R"(
host: 0.0.0.0:8200
ssl: {certificate_authorities: [a.pem, b.pem], key: k.pem}
metrics: {enabled: true}
verbose: true
memorylimit: 10
memory_limit: 20
MemoryLimit: 30
timeout: 1m30s
ports: [1, 2]
labels: {team: x}
ignored: 5
hidden: 6
)");
  ASSERT_TRUE(cfg);
  Settings s;
  ASSERT_FALSE(Unpack(cfg, &s, dotted));
  EXPECT_EQ(s.Host, "0.0.0.0:8200");
  ASSERT_TRUE(s.SSL);
  EXPECT_EQ(s.SSL->Authorities, (std::vector<std::string>{"a.pem", "b.pem"}));
  EXPECT_EQ(s.SSL->Key, "k.pem");
  EXPECT_EQ(s.Metrics_.Path, "/metrics");
  EXPECT_TRUE(s.Metrics_.Enabled);
  EXPECT_TRUE(s.Verbose);
  EXPECT_EQ(s.MemoryLimit, 10u);
  EXPECT_EQ(s.MemoryLimitTagged, 20u);
  EXPECT_EQ(s.Timeout, std::chrono::seconds(90));
  EXPECT_EQ(s.Ports, (std::vector<int64_t>{1, 2}));
  EXPECT_EQ(s.Labels, (std::map<std::string, std::string>{{"team", "x"}}));
  EXPECT_EQ(s.Ignored, 1);
  EXPECT_EQ(s.hidden, 2);

  Settings d;
  ASSERT_FALSE(Unpack(Yaml("{}"), &d, dotted));
  EXPECT_EQ(d.Host, "localhost:8200");
  EXPECT_FALSE(d.SSL);
  EXPECT_EQ(d.Timeout, std::chrono::seconds(5));
}

TEST(UnpackTest, RefusedDestinations) {
  Settings s;
  Err e = Unpack(ConfigPtr(), &s);
  ASSERT_TRUE(e);
  EXPECT_EQ(AsError(e)->Reason(), ReasonNilConfig);
  EXPECT_EQ(AsError(e)->Class(), ClassImplementation);
  e = Unpack(Config::New(), static_cast<Settings*>(nullptr));
  ASSERT_TRUE(e);
  EXPECT_EQ(AsError(e)->Reason(), ReasonNilValue);
  int64_t n = 0;
  e = Unpack(Config::New(), &n);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Text(), "type 'int64' is not supported on top level of config, only dictionary or list");
}

TEST(UnpackTest, MapsOfAnyValues) {
  auto cfg = Yaml("a: {b: [1, x]}\nnothing: null\ns: 2.5");
  std::map<std::string, Any> m;
  ASSERT_FALSE(Unpack(cfg, &m));
  EXPECT_EQ(m.count("nothing"), 0u);
  EXPECT_EQ(Render(Any(Any::Dict(m.begin(), m.end()))), "{a:{b:[1,\"x\"]},s:2.5f}");
}

struct Dotted {
  uint64_t V = 0;
};
void kelvara_describe(RecordBuilder<Dotted>& b) { b.field("V", &Dotted::V, R"(config:"a.b")"); }

TEST(UnpackTest, TagNamesArePaths) {
  struct Case {
    OptionList opts;
    uint64_t want;
  } cases[] = {{{PathSep(".")}, 1}, {{}, 2}};
  for (const auto& c : cases) {
    auto cfg = Config::New();
    ASSERT_FALSE(cfg->Merge(Any(Any::Dict{{"a", Any(Any::Dict{{"b", Any(uint64_t(1))}})}, {"a.b", Any(uint64_t(2))}})));
    Dotted d;
    ASSERT_FALSE(Unpack(cfg, &d, c.opts));
    EXPECT_EQ(d.V, c.want);
  }
}

struct Hooks {
  std::string Name;
  int64_t Count = 0;
  int defaultsCalls = 0;
  void InitDefaults() {
    ++defaultsCalls;
    Count = 42;
  }
  Err Validate() const { return Count < 0 ? MakeError("count below zero") : nullptr; }
};
void kelvara_describe(RecordBuilder<Hooks>& b) {
  b.field("Name", &Hooks::Name).field("Count", &Hooks::Count);
}

struct Holder {
  Hooks H;
  std::vector<Hooks> List;
};
void kelvara_describe(RecordBuilder<Holder>& b) {
  b.field("H", &Holder::H, R"(config:"h")").field("List", &Holder::List, R"(config:"list")");
}

TEST(UnpackTest, DefaultsAndValidateHooks) {
  Hooks h;
  h.Name = "preset";
  h.Count = 1;
  ASSERT_FALSE(Unpack(Yaml("name: x"), &h));
  EXPECT_EQ(h.Name, "x");
  EXPECT_EQ(h.Count, 42);  // the defaults hook runs after the copy and wins over a preset value

  Holder absent;
  ASSERT_FALSE(Unpack(Yaml("{}"), &absent));
  EXPECT_EQ(absent.H.defaultsCalls, 1);  // an absent record field still gets its defaults
  EXPECT_EQ(absent.H.Count, 42);

  Holder bad;
  auto cfg = Yaml("h: {count: -1}");
  Err e = Unpack(cfg, &bad, {MetaData("svc.yml")});
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Text(), "count below zero accessing 'h'");
  EXPECT_EQ(bad.H.Count, 0);  // a failed record leaves the destination unchanged

  Holder list;
  ASSERT_FALSE(Unpack(Yaml("list: [{name: a}, null]"), &list));
  ASSERT_EQ(list.List.size(), 2u);
  EXPECT_EQ(list.List[0].Count, 42);
  EXPECT_EQ(list.List[1].Count, 42);
}

struct Level {
  int64_t v = 0;
  Err Unpack(const std::string& s) {
    if (s == "low") v = 1;
    else if (s == "high") v = 2;
    else return MakeError("unknown level '" + s + "'");
    return nullptr;
  }
};
struct Mode {
  Any got;
  Err Unpack(const Any& a) {
    got = a;
    return nullptr;
  }
};
struct Whole {
  ConfigPtr seen;
  Err Unpack(const ConfigPtr& c) {
    seen = c;
    return nullptr;
  }
};
struct HookUser {
  Level L;
  Mode M;
  Whole W;
  std::vector<Level> Levels;
};
void kelvara_describe(RecordBuilder<HookUser>& b) {
  b.field("L", &HookUser::L, R"(config:"l")")
      .field("M", &HookUser::M, R"(config:"m")")
      .field("W", &HookUser::W, R"(config:"w")")
      .field("Levels", &HookUser::Levels, R"(config:"levels")");
}

TEST(UnpackTest, UnpackingHooks) {
  auto cfg = Yaml("l: high\nm: [1, {a: b}]\nw: {x: 1}\nlevels: [low, high]");
  HookUser u;
  ASSERT_FALSE(Unpack(cfg, &u, dotted));
  EXPECT_EQ(u.L.v, 2);
  EXPECT_EQ(Render(u.M.got), "[1,{a:\"b\"}]");
  ASSERT_TRUE(u.W.seen);
  EXPECT_EQ(u.W.seen, cfg->entry("w")->sub());
  ASSERT_EQ(u.Levels.size(), 2u);
  EXPECT_EQ(u.Levels[0].v, 1);

  HookUser five;
  ASSERT_TRUE(Unpack(Yaml("l: 5"), &five));  // "5" is no level
  HookUser nul;
  nul.L.v = 9;
  ASSERT_FALSE(Unpack(Yaml("l: null"), &nul));
  EXPECT_EQ(nul.L.v, 9);  // the hook is not called for null

  Err e = Unpack(Yaml("l: {a: 1}"), &five);
  ASSERT_TRUE(e);
  EXPECT_EQ(AsError(e)->Reason(), ReasonTypeMismatch);
  e = Unpack(Yaml("l: medium"), &five);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Text(), "unknown level 'medium' accessing 'l'");
}

struct Lists {
  std::vector<std::string> Def = {"a", "b", "c"};
  std::vector<std::string> Rep = {"a", "b", "c"};
  std::vector<std::string> App = {"a", "b", "c"};
  std::vector<std::string> Pre = {"a", "b", "c"};
  std::array<int64_t, 2> Fixed{};
  std::vector<std::string> Single;
};
void kelvara_describe(RecordBuilder<Lists>& b) {
  b.field("Def", &Lists::Def, R"(config:"def")")
      .field("Rep", &Lists::Rep, R"(config:"rep,replace")")
      .field("App", &Lists::App, R"(config:"app,replace,append")")
      .field("Pre", &Lists::Pre, R"(config:"pre,prepend")")
      .field("Fixed", &Lists::Fixed, R"(config:"fixed")")
      .field("Single", &Lists::Single, R"(config:"single")");
}

TEST(UnpackTest, ListModes) {
  Lists l;
  ASSERT_FALSE(Unpack(Yaml("def: [x]\nrep: [x]\napp: [x]\npre: [x]\nfixed: [1, 2]\nsingle: one"), &l));
  EXPECT_EQ(l.Def, (std::vector<std::string>{"x", "b", "c"}));
  EXPECT_EQ(l.Rep, (std::vector<std::string>{"x"}));
  EXPECT_EQ(l.App, (std::vector<std::string>{"a", "b", "c", "x"}));
  EXPECT_EQ(l.Pre, (std::vector<std::string>{"x", "a", "b", "c"}));
  EXPECT_EQ(l.Fixed, (std::array<int64_t, 2>{1, 2}));
  EXPECT_EQ(l.Single, (std::vector<std::string>{"one"}));

  Lists d;
  ASSERT_FALSE(Unpack(Yaml("def: {k: v}\nrep: {k: v}"), &d));
  EXPECT_EQ(d.Def.size(), 3u);
  EXPECT_TRUE(d.Rep.empty());

  Lists f;
  Err e = Unpack(Yaml("fixed: [1, 2, 3]"), &f);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Text(), "array of length 3 does not meet required length 2 accessing 'fixed'");

  // The caller's mode reaches lists that are destinations themselves, not tagless record fields.
  std::vector<std::string> top = {"a"};
  ASSERT_FALSE(Unpack(Yaml("[b]"), &top, {MergeAppend}));
  EXPECT_EQ(top, (std::vector<std::string>{"a", "b"}));
  Lists r;
  ASSERT_FALSE(Unpack(Yaml("def: [x]"), &r, {MergeAppend}));
  EXPECT_EQ(r.Def, (std::vector<std::string>{"x", "b", "c"}));
  std::map<std::string, std::vector<std::string>> m = {{"k", {"a"}}};
  ASSERT_FALSE(Unpack(Yaml("k: [b]"), &m, {MergeAppend}));
  EXPECT_EQ(m["k"], (std::vector<std::string>{"a", "b"}));
}

TEST(UnpackTest, AbsentAndNullFieldsKeepValues) {
  Settings s;
  s.Ports = {7};
  s.SSL = nullptr;
  ASSERT_FALSE(Unpack(Yaml("ports: null\nhost: null\nssl: null"), &s));
  EXPECT_EQ(s.Ports, (std::vector<int64_t>{7}));
  EXPECT_EQ(s.Host, "localhost:8200");
  EXPECT_FALSE(s.SSL);
}

struct Embedded {
  Metrics Inline;
  Metrics Named;
  std::string Text;
  std::shared_ptr<Metrics> NullPtr;
};
void kelvara_describe(RecordBuilder<Embedded>& b) {
  b.field("Inline", &Embedded::Inline, R"(config:",inline")").field("Named", &Embedded::Named);
}
struct InlineText {
  std::string Text;
};
void kelvara_describe(RecordBuilder<InlineText>& b) { b.field("Text", &InlineText::Text, R"(config:",inline")"); }
struct InlineNull {
  std::shared_ptr<Metrics> P;
};
void kelvara_describe(RecordBuilder<InlineNull>& b) { b.field("P", &InlineNull::P, R"(config:",inline")"); }
struct WrongWord {
  Metrics M;
  Metrics S;
};
void kelvara_describe(RecordBuilder<WrongWord>& b) {
  b.field("M", &WrongWord::M, R"(config:"m,Inline")").field("S", &WrongWord::S, R"(config:"s, inline")");
}

TEST(UnpackTest, InlineFields) {
  Embedded e;
  ASSERT_FALSE(Unpack(Yaml("path: /p\nnamed: {path: /n}"), &e));
  EXPECT_EQ(e.Inline.Path, "/p");
  EXPECT_EQ(e.Named.Path, "/n");

  InlineText t;
  Err err = Unpack(Yaml("text: x"), &t);
  ASSERT_TRUE(err);
  EXPECT_NE(err->Text().find("require map or struct when inling 'Text'"), std::string::npos);
  InlineNull n;
  err = Unpack(Yaml("path: x"), &n);
  ASSERT_TRUE(err);
  EXPECT_EQ(AsError(err)->Class(), ClassImplementation);

  WrongWord w;
  ASSERT_FALSE(Unpack(Yaml("path: /top\nm: {path: /m}\ns: {path: /s}"), &w));
  EXPECT_EQ(w.M.Path, "/m");
  EXPECT_EQ(w.S.Path, "/s");
}

struct WithConfig {
  ConfigPtr Null;
  ConfigPtr Set = Config::New();
};
void kelvara_describe(RecordBuilder<WithConfig>& b) {
  b.field("Null", &WithConfig::Null, R"(config:"unset")").field("Set", &WithConfig::Set, R"(config:"set")");
}

TEST(UnpackTest, ConfigurationDestinations) {
  auto cfg = Yaml("unset: {a: 1}\nset: {b: 2}");
  WithConfig w;
  ConfigPtr own = w.Set;
  ASSERT_FALSE(own->SetString("keep", -1, "k"));
  ASSERT_FALSE(Unpack(cfg, &w));
  EXPECT_EQ(w.Null, cfg->entry("unset")->sub());
  EXPECT_EQ(w.Set, own);
  EXPECT_EQ(Render(own), "{b:2,keep:\"k\"}");
  Err e = Unpack(Yaml("unset: 5"), &w);
  ASSERT_TRUE(e);
  EXPECT_EQ(AsError(e)->Reason(), ReasonExpectedObject);
}

TEST(UnpackTest, MapKeysMustBeText) {
  std::map<int, int> m;
  Err e = Unpack(Yaml("a: 1"), &m);
  ASSERT_TRUE(e);
  EXPECT_EQ(AsError(e)->Reason(), ReasonKeyNotString);
  EXPECT_EQ(AsError(e)->Class(), ClassImplementation);
}

TEST(UnpackTest, RecordFromScalarFails) {
  Settings s;
  Err e = Unpack(Yaml("metrics: 5"), &s);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Text(), "required 'object', but found 'uint' in field 'metrics'");
}

}  // namespace
