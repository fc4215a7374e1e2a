#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "FilterListLoad.h"
#include "Hash.h"
#include "StringLib.h"
#include "Value.h"
#include "support/ListJson.h"

namespace {

using namespace FilterLib;
using RulqLib::FilterLibCompat::CompiledExceptionList;

struct Loaded {
  std::shared_ptr<CompiledExceptionList> set;
  std::shared_ptr<const FilterIndex> index;
};

Loaded Load(const std::string& list) {
  Loaded out;
  EXPECT_EQ(LoadCompiledSet(Json(list), out.set, &out.index), StatusCode::Success) << list;
  EXPECT_TRUE(out.set && out.index) << list;
  return out;
}

std::string FilterJson(const std::string& id, const std::string& entries) {
  return R"({"type":"simple","id":")" + id + R"(","entries":[)" + entries + "]}";
}


// A hash entry over the whole of field t, or the slice start/length of it.
std::string HashEntry(const char* type, const std::string& digests, int start = 0, int length = 0) {
  return R"({"field":"t","operator":"included","type":")" + std::string(type) + R"(","start":)" +
         std::to_string(start) + R"(,"length":)" + std::to_string(length) + R"(,"value":)" +
         digests + "}";
}

// Base64 SHA-256 of the default salt (16 zero bytes) and "abcdefgh".
const char kDigestOfAbcdefgh[] = R"(["T8lGJIvaWc5TAdNJ9HrjwsKvDBFAaec3BFkIY9ScX70="])";

struct CandidateCase {
  const char* name;
  std::string entries;  // of the one filter
  std::string document;
  bool keyed;
  bool candidate;
};

TEST(FilterIndex, KeysAndCandidates) {
  const std::vector<CandidateCase> cases = {
      {"exact hit", Entry("a.b", "exact", R"(["x","y"])"), R"({"a":{"b":"y"}})", true, true},
      {"exact miss", Entry("a.b", "exact", R"(["x","y"])"), R"({"a":{"b":"z"}})", true, false},
      {"exact is cased", Entry("a.b", "exact", R"("y")"), R"({"a":{"b":"Y"}})", true, false},
      {"array at the top", Entry("a.b", "exact", R"("y")"), R"({"a":[{"b":"q"},{"b":"y"}]})",
       true, true},
      {"array at the leaf", Entry("a.b", "exact", R"("y")"), R"({"a":{"b":["q","y"]}})", true,
       true},
      {"missing field", Entry("a.b", "exact", R"("y")"), R"({"a":{"c":"y"}})", true, false},
      {"number read as text", Entry("n", "exact", R"("7")"), R"({"n":7})", true, true},
      {"caseless folded", Entry("a", "exact_caseless", R"("ÄbC")"), R"({"a":"äBc"})", true, true},
      {"host name caseless", Entry("host.name", "exact", R"("Box")"), R"({"host":{"name":"BOX"}})",
       true, true},
      {"wildcard prefix hit", Entry("p", "wildcard_cased", R"("/usr/*")"), R"({"p":"/usr/bin"})",
       true, true},
      {"wildcard prefix miss", Entry("p", "wildcard_cased", R"("/usr/*")"), R"({"p":"/opt/usr"})",
       true, false},
      {"wildcard shorter text", Entry("p", "wildcard_cased", R"("/usr/*")"), R"({"p":"/us"})",
       true, false},
      {"wildcard caseless", Entry("p", "wildcard_caseless", R"("/Usr?x*")"), R"({"p":"/uSR/x"})",
       true, true},
      {"caseless folds the text too", Entry("p", "wildcard_caseless", R"("ABK*")"),
       R"({"p":"ab\u212Ax"})", true, true},
      {"caseless folds the pattern too", Entry("p", "wildcard_caseless", R"("\u212Ay*")"),
       R"({"p":"KY"})", true, true},
      {"leading wildcard", Entry("p", "wildcard_cased", R"(["/usr/*","*x"])"), R"({"p":"/opt"})",
       false, true},
      {"excluded", Entry("a", "exact", R"("y")", "excluded"), R"({"a":"z"})", false, true},
      {"regex", Entry("a", "regex_cased", R"("^y")") + "," + Entry("q", "exact", R"("1")", "excluded"),
       R"({"a":"z"})", false, true},
      {"exists", R"({"operator":"exists","field":"a"})", R"({})", false, true},
      {"second entry keys", R"({"operator":"exists","field":"q"},)" + Entry("a", "exact", R"("y")"),
       R"({"a":"z","q":1})", true, false},
      {"first of equals keys",
       Entry("p", "wildcard_cased", R"("/z*")") + "," + Entry("a", "exact", R"("y")"),
       R"({"a":"y","p":"/q"})", true, false},
      {"whole hash hit", HashEntry("hash_cased", kDigestOfAbcdefgh), R"({"t":["x","abcdefgh"]})",
       true, true},
      {"whole hash miss", HashEntry("hash_cased", kDigestOfAbcdefgh), R"({"t":"ABCDEFGH"})", true,
       false},
      {"caseless hash lowers the text", HashEntry("hash_caseless", kDigestOfAbcdefgh),
       R"({"t":"ABCDEFGH"})", true, true},
      {"hash slice is not a key", HashEntry("hash_cased", kDigestOfAbcdefgh, -4, 2),
       R"({"t":"zz"})", false, true},
      {"nested is not a key",
       R"({"type":"nested","field":"a","entries":[)" + Entry("b", "exact", R"("1")") + "]}",
       R"({"a":{"b":"2"}})", false, true},
  };
  for (const CandidateCase& c : cases) {
    const Loaded loaded = Load(R"({"entries":[)" + FilterJson("f", c.entries) + "]}");
    ASSERT_TRUE(loaded.index) << c.name;
    EXPECT_EQ(loaded.index->Keyed(), c.keyed ? 1u : 0u) << c.name;
    std::vector<uint32_t> candidates;
    loaded.index->Candidates(Json(c.document), candidates);
    EXPECT_EQ(candidates, c.candidate ? std::vector<uint32_t>{0} : std::vector<uint32_t>{})
        << c.name;
  }
}

TEST(FilterIndex, CandidatesInFilterOrderOnce) {
  const Loaded loaded = Load(R"({"entries":[)" +
                             FilterJson("a", Entry("p", "wildcard_cased", R"(["/u*","/us*"])")) + "," +
                             FilterJson("b", Entry("r", "exact", R"("x")", "excluded")) + "," +
                             FilterJson("c", Entry("p", "exact", R"(["/usr","/usr"])")) + "," +
                             FilterJson("d", Entry("q", "exact", R"("/usr")")) + "]}");
  std::vector<uint32_t> candidates;
  loaded.index->Candidates(Json(R"({"p":["/usr","/usr"]})"), candidates);
  EXPECT_EQ(candidates, (std::vector<uint32_t>{0, 1, 2}));
}

TEST(FilterIndex, KeysByTheRarerEntry) {
  // Every filter names the same user: keyed by it, each would be a candidate for every alert.
  std::string list = R"({"entries":[)";
  for (int i = 0; i < 4; ++i) {
    if (i) list += ",";
    list += FilterJson("f" + std::to_string(i),
                   Entry("user", "exact", R"("svc")") + "," +
                       Entry("p", "wildcard_cased", "\"/app" + std::to_string(i) + "/*\""));
  }
  const Loaded loaded = Load(list + "]}");
  std::vector<uint32_t> candidates;
  loaded.index->Candidates(Json(R"({"user":"svc","p":"/app2/run"})"), candidates);
  EXPECT_EQ(candidates, std::vector<uint32_t>{2});
  loaded.index->Candidates(Json(R"({"user":"svc","p":"/opt"})"), candidates);
  EXPECT_EQ(candidates, std::vector<uint32_t>{});
}

// Random lists over a few fields and values, so that keys collide, fold and nest.
class RandomLists {
 public:
  explicit RandomLists(uint32_t seed) : random_(seed) {}

  std::string List(int filters) {
    std::string out = R"({"entries":[)";
    for (int i = 0; i < filters; ++i) {
      if (i) out += ",";
      std::string entries;
      const int count = 1 + Pick(3);
      for (int e = 0; e < count; ++e) {
        if (e) entries += ",";
        entries += AnEntry();
      }
      out += FilterJson("f" + std::to_string(i), entries);
    }
    return out + "]}";
  }

  std::string Document() {
    std::string out = "{";
    bool first = true;
    for (const char* field : {"a", "b", "c"}) {
      if (Pick(4) == 0) continue;
      if (!first) out += ",";
      first = false;
      out += std::string("\"") + field + "\":" + AValue(2);
    }
    return out + "}";
  }

 private:
  int Pick(int n) { return static_cast<int>(random_() % static_cast<uint32_t>(n)); }

  std::string Text() {
    static const char* kTexts[] = {"x", "X", "xy", "xY", "yx", "Ä", "ä", "x\u212A", "xk", "1", ""};
    return kTexts[Pick(11)];
  }

  // Lists hold no lists: the reader refuses them.
  std::string AValue(int depth, bool inList = false) {
    int kind = depth > 0 ? Pick(6) : Pick(3);
    if (inList && kind == 3) kind = 4;
    switch (kind) {
      case 0:
        return "\"" + Text() + "\"";
      case 1:
        return std::to_string(Pick(3));
      case 2:
        return Pick(2) ? "true" : "null";
      case 3:
        return "[" + AValue(depth - 1, true) + "," + AValue(depth - 1, true) + "]";
      default: {
        std::string out = "{";
        out += "\"b\":" + AValue(depth - 1);
        if (Pick(2)) out += ",\"c\":" + AValue(depth - 1);
        return out + "}";
      }
    }
  }

  std::string Field() {
    static const char* kFields[] = {"a", "b", "a.b", "a.c", "b.b"};
    return kFields[Pick(5)];
  }

  std::string Values(bool wildcard) {
    std::string out = "[";
    const int count = 1 + Pick(2);
    for (int i = 0; i < count; ++i) {
      if (i) out += ",";
      std::string text = Text();
      if (wildcard) {
        static const char* kTails[] = {"*", "?", "", "*y", "?*"};
        text = (Pick(5) == 0 ? "*" : "") + text + kTails[Pick(5)];
      }
      out += "\"" + text + "\"";
    }
    return out + "]";
  }

  std::string AnEntry() {
    const char* op = Pick(5) == 0 ? "excluded" : "included";
    switch (Pick(9)) {
      case 0:
      case 1:
        return Entry(Field(), "exact", Values(false), op);
      case 2:
        return Entry(Field(), "exact_caseless", Values(false), op);
      case 3:
        return Entry(Field(), "wildcard_cased", Values(true), op);
      case 4:
        return Entry(Field(), "wildcard_caseless", Values(true), op);
      case 5:
        return R"({"operator":")" + std::string(Pick(2) ? "exists" : "does_not_exist") +
               R"(","field":")" + Field() + "\"}";
      case 6:
        return Entry(Field(), "regex_caseless", R"("^x")", op);
      case 7:
        return AHashEntry(op);
      default:
        return R"({"type":"nested","field":"a","entries":[)" +
               Entry("b", "exact", Values(false)) + "]}";
    }
  }

  // Digests of the default salt and one of the texts, sometimes over a slice of it.
  std::string AHashEntry(const char* op) {
    std::string text = Text();
    const bool caseless = Pick(2) == 0;
    std::string hashed = text;
    if (caseless)
      for (char& c : hashed) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    const std::shared_ptr<Hash> digest = Hash::Create(Hash::Sha256);
    const std::string salt(16, '\0');
    std::string bytes;
    std::string base64;
    if (!digest || digest->Update(salt.data(), salt.size()) != StatusCode::Success ||
        digest->Update(hashed.data(), hashed.size()) != StatusCode::Success ||
        digest->Final(bytes) != StatusCode::Success ||
        StringLib::Base64EncodeTo(bytes, base64) != StatusCode::Success)
      ADD_FAILURE() << "no digest";
    const bool slice = Pick(4) == 0;
    return R"({"field":")" + Field() + R"(","operator":")" + op + R"(","type":")" +
           (caseless ? "hash_caseless" : "hash_cased") + R"(","start":)" + (slice ? "1" : "0") +
           R"(,"length":0,"value":[")" + base64 + R"("]})";
  }

  std::mt19937 random_;
};

TEST(FilterIndex, AgreesWithRunningEveryFilter) {
  size_t matched = 0;
  size_t skipped = 0;
  size_t documents = 0;
  for (uint32_t seed = 1; seed <= 40; ++seed) {
    RandomLists random(seed);
    const std::string list = random.List(30);
    const Loaded indexed = Load(list);
    std::shared_ptr<CompiledExceptionList> plainSet;
    ASSERT_EQ(LoadCompiledSet(Json(list), plainSet), StatusCode::Success);
    ASSERT_TRUE(plainSet && indexed.set);
    const CompiledSet viaIndex(indexed.set, indexed.index);
    const CompiledSet everyFilter(plainSet);
    for (int d = 0; d < 60; ++d) {
      const std::string text = random.Document();
      const Value::Map document = Json(text);
      const bool expected = everyFilter.MatchesEvery(document);
      ASSERT_EQ(viaIndex.Matches(document), expected) << list << "\non " << text;
      std::vector<uint32_t> candidates;
      indexed.index->Candidates(document, candidates);
      skipped += indexed.set->body->namedPrograms.size() - candidates.size();
      matched += expected;
      ++documents;
    }
    const auto& got = indexed.set->body->namedPrograms;
    const auto& want = plainSet->body->namedPrograms;
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i)
      ASSERT_EQ(got[i].value, want[i].value) << "hits of " << want[i].name << " in\n" << list;
  }
  // The comparison says something only when the index skipped filters and both answers occur.
  EXPECT_GT(skipped, documents * 5);
  EXPECT_GT(matched, documents / 10);
  EXPECT_LT(matched, documents - documents / 10);
}

}  // namespace
