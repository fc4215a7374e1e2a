#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <optional>
#include <set>

#include "ExpectedRows.h"
#include "RecordedClientTest.h"
#include "TvqHarness.h"

// Every table function against its transcribed row, sent by a real client to the loopback
// server: positional arguments only, every field set, and each required part left empty.
// The expected request is worked out here from the row alone.
namespace trovex {
namespace {

using namespace std::chrono_literals;
using testing::ExpectedField;
using testing::ExpectedRow;
using testing::ExpectedRows;
using tvqapi::Option;
using tvqapi::harness::Arg;
using tvqapi::harness::EntryHandle;

std::string Place(const EntryHandle& e) {
  return std::string(e.ns) == "API" ? e.member : std::string(e.ns) + "." + e.member;
}

const EntryHandle* HandleOf(const ExpectedRow& row) {
  static const auto all = tvqapi::harness::Entries();
  for (const auto* e : all) {
    if (Place(*e) == row.place) return e;
  }
  return nullptr;
}

// Bytes the three escapings treat differently: blank, sub-delimiters, ":" and "@", a caller's
// own escape, a raw "/".
constexpr const char* kPartText = "a b:c@d!%2F/e";
constexpr const char* kBody = "{\"every\":true}";

std::string Hex(unsigned char c) {
  char buffer[4];
  std::snprintf(buffer, sizeof buffer, "%%%02X", c);
  return buffer;
}

bool Unreserved(unsigned char c) { return std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~'; }

std::string EscapePart(const std::string& text, const std::string& dialect) {
  static const std::string kPchar = "!$&'()*+,;=:@";
  std::string out;
  for (unsigned char c : text) {
    bool keep = Unreserved(c) || (dialect != "segment" && kPchar.find(static_cast<char>(c)) != std::string::npos) ||
                (dialect == "caller" && c == '%');
    out += keep ? std::string(1, static_cast<char>(c)) : Hex(c);
  }
  return out;
}

std::string EscapeQuery(const std::string& text) {
  std::string out;
  for (unsigned char c : text) out += Unreserved(c) ? std::string(1, static_cast<char>(c)) : c == ' ' ? "+" : Hex(c);
  return out;
}

std::string Join(const std::vector<std::string>& items, const std::string& by) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) out += (i ? by : "") + items[i];
  return out;
}

// A field's value when set, and how the row says it travels.
struct Set {
  Arg value;
  bool present = true;  // an optional kind given no value
};

bool Empty(const ExpectedField& f, const Set* s) {
  if (!s || !s->present) return true;
  if (f.kind == "text") return s->value.text.empty();
  if (f.kind == "list") return s->value.list.empty();
  if (f.kind == "oint") return !s->value.number;
  if (f.kind == "dur") return s->value.duration.count() == 0;
  if (f.kind == "any") return !s->value.any;
  if (f.kind == "body") return !s->value.body;
  return false;
}

std::string QueryText(const ExpectedField& f, const Arg& v) {
  if (f.kind == "text") return v.text;
  if (f.kind == "list") return Join(v.list, ",");
  if (f.kind == "obool") return v.flag ? "true" : "false";
  if (f.kind == "oint") return std::to_string(*v.number);
  if (f.kind == "any") return v.any->Text();
  const int64_t ns = v.duration.count();
  return ns >= 1000000 ? std::to_string(ns / 1000000) + "ms" : std::to_string(ns) + "nanos";
}

struct Expected {
  std::string error;
  std::string method, path, query, body, contentType;
  std::vector<std::string> events;
};

struct Piece {
  std::string literal;
  std::string part;
  bool optional = false;
  std::string lead;  // [/lead/{part}]
};

std::vector<Piece> Pieces(const std::string& templ) {
  std::vector<Piece> out;
  size_t i = 0;
  while (i < templ.size() && templ != "/") {
    Piece p;
    if (templ.compare(i, 2, "[/") == 0) {
      size_t open = templ.find('{', i);
      size_t end = templ.find("}]", i);
      if (open > i + 2) p.lead = templ.substr(i + 2, open - i - 3);
      p.part = templ.substr(open + 1, end - open - 1);
      p.optional = true;
      i = end + 2;
    } else if (templ.compare(i, 2, "/{") == 0) {
      size_t end = templ.find('}', i);
      p.part = templ.substr(i + 2, end - i - 2);
      i = end + 1;
    } else {
      size_t end = templ.find_first_of("/[", i + 1);
      if (end == std::string::npos) end = templ.size();
      p.literal = templ.substr(i + 1, end - i - 1);
      i = end;
    }
    out.push_back(p);
  }
  return out;
}

Expected Expect(const ExpectedRow& row, const std::map<std::string, Set>& set) {
  Expected x;
  auto valueOf = [&](const ExpectedField& f) -> const Set* {
    auto it = set.find(f.name);
    return it == set.end() ? nullptr : &it->second;
  };
  auto byPart = [&](const std::string& part) -> const ExpectedField& {
    for (const auto& f : row.fields) {
      if (f.part == part) return f;
    }
    ADD_FAILURE() << row.file << ":" << row.line << ": no field for {" << part << "}";
    return row.fields.front();
  };
  x.events.push_back("Start " + row.endpoint);
  for (const auto& p : Pieces(row.path)) {
    if (p.part.empty()) continue;
    const auto& f = byPart(p.part);
    if (f.required && Empty(f, valueOf(f))) {
      x.error = f.part + (f.kind == "oint" ? " is required and cannot be nil" : " is required and cannot be nil or empty");
      x.events.push_back("Close");
      return x;
    }
  }
  x.method = row.method;
  if (!row.methodPart.empty() && Empty(byPart(row.methodPart), valueOf(byPart(row.methodPart)))) x.method = row.methodIfUnset;
  for (const auto& p : Pieces(row.path)) {
    if (p.part.empty()) {
      x.path += "/" + p.literal;
      continue;
    }
    const auto& f = byPart(p.part);
    const Set* s = valueOf(f);
    if (p.optional && Empty(f, s)) continue;
    std::string raw, escaped;
    if (f.kind == "list" && s) {
      std::vector<std::string> each;
      for (const auto& item : s->value.list) each.push_back(EscapePart(item, row.dialect));
      raw = Join(s->value.list, ",");
      escaped = Join(each, ",");
    } else if (f.kind == "oint" && s && s->value.number) {
      raw = escaped = std::to_string(*s->value.number);
    } else if (s) {
      raw = s->value.text;
      escaped = EscapePart(raw, row.dialect);
    }
    if (!p.lead.empty()) x.path += "/" + p.lead;
    x.path += "/" + escaped;
    if (!f.unrecorded) x.events.push_back("RecordPathPart " + f.part + "=" + raw);
  }
  if (x.path.empty()) x.path = "/";
  std::map<std::string, std::string> query;
  for (const auto& f : row.fields) {
    if (f.key.empty() || Empty(f, valueOf(f))) continue;
    query[f.key] = QueryText(f, valueOf(f)->value);
  }
  std::vector<std::string> pairs;
  for (const auto& [k, v] : query) pairs.push_back(EscapeQuery(k) + "=" + EscapeQuery(v));
  x.query = Join(pairs, "&");
  for (const auto& f : row.fields) {
    if (f.kind == "body" && !Empty(f, valueOf(f))) {
      x.body = valueOf(f)->value.body == nullptr ? "" : kBody;
      x.contentType = "application/json";
    }
  }
  x.events.push_back("BeforeRequest " + row.endpoint);
  if (row.HasBody()) x.events.push_back("RecordRequestBody " + row.endpoint);
  x.events.push_back("AfterResponse");
  x.events.push_back("AfterRequest trovex " + row.endpoint);
  x.events.push_back("Close");
  return x;
}

// Positional arguments tell apart by their index; bodies are all the one JSON text.
Arg Sentinel(const ExpectedField& f, size_t i) {
  Arg a;
  std::string tag = "p" + std::to_string(i);
  if (f.kind == "text") a.text = tag;
  if (f.kind == "list") a.list = {tag + "a", tag + "b"};
  if (f.kind == "obool") a.flag = true;
  if (f.kind == "oint") a.number = 10 + static_cast<int64_t>(i);
  if (f.kind == "dur") a.duration = std::chrono::milliseconds(1 + i);
  if (f.kind == "any") a.any = tvqapi::AnyValue(tag);
  if (f.kind == "body") a.body = MakeBody(kBody);
  return a;
}

Arg Full(const ExpectedField& f) {
  Arg a;
  bool part = !f.part.empty();
  if (f.kind == "text") a.text = part ? kPartText : "v w/x,y";
  if (f.kind == "list") a.list = part ? std::vector<std::string>{"l:1", "m n/o"} : std::vector<std::string>{"a", "b c"};
  if (f.kind == "obool") a.flag = false;
  if (f.kind == "oint") a.number = part ? -3 : 0;
  if (f.kind == "dur") a.duration = 1999999ns;
  if (f.kind == "any") a.any = tvqapi::AnyValue(62.5);
  if (f.kind == "body") a.body = MakeBody(kBody);
  return a;
}

class RequestHarnessTest : public testing::RecordedClientTest, public ::testing::WithParamInterface<ExpectedRow> {
 protected:
  // Sends one call and compares it with what the row gives for the same values.
  void Check(const char* scenario, const EntryHandle& handle, const std::vector<Arg>& positional, const std::map<std::string, Set>& set,
             const std::vector<Option>& options) {
    const auto& row = GetParam();
    SCOPED_TRACE(std::string(scenario) + " (" + row.file + ":" + std::to_string(row.line) + ")");
    server_->ClearRequests();
    instrumentation_->events.clear();
    Expected x = Expect(row, set);
    auto result = handle.call(Api(), positional, options);
    auto requests = server_->Requests();
    EXPECT_EQ(instrumentation_->events, x.events);
    if (!x.error.empty()) {
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.error().Message(), x.error);
      EXPECT_TRUE(requests.empty());
      return;
    }
    ASSERT_TRUE(result.ok()) << result.error().Message();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, x.method);
    EXPECT_EQ(requests[0].rawPath, x.path);
    EXPECT_EQ(requests[0].rawQuery, x.query);
    EXPECT_EQ(requests[0].body, x.body);
    EXPECT_EQ(requests[0].Header("Content-Type"), x.contentType);
  }

  std::vector<Arg> Positional(const std::map<std::string, Set>& set) {
    std::vector<Arg> out;
    for (const auto& name : GetParam().args) {
      auto it = set.find(name);
      out.push_back(it == set.end() ? Arg{} : it->second.value);
    }
    return out;
  }
};

TEST_P(RequestHarnessTest, SendsWhatItsRowSays) {
  const auto& row = GetParam();
  const EntryHandle* handle = HandleOf(row);
  ASSERT_TRUE(handle) << row.place << " is not built";
  // The record itself: fields in order with their kinds, positional arguments in order.
  std::vector<std::string> want, got;
  for (const auto& f : row.fields) want.push_back(f.name + ":" + f.kind);
  for (const auto& f : handle->fields) got.push_back(std::string(f.name) + ":" + f.kind);
  ASSERT_EQ(got, want) << "record of " << row.place;
  ASSERT_EQ(std::vector<std::string>(handle->args.begin(), handle->args.end()), row.args) << "positional arguments of " << row.place;

  std::map<std::string, Set> sentinels;
  for (size_t i = 0; i < row.args.size(); ++i) sentinels[row.args[i]] = {Sentinel(*row.Field(row.args[i]), i)};
  Check("positional arguments only", *handle, Positional(sentinels), sentinels, {});

  std::map<std::string, Set> full;
  std::vector<Option> options;
  for (size_t i = 0; i < row.fields.size(); ++i) {
    full[row.fields[i].name] = {Full(row.fields[i])};
    options.push_back(handle->fields[i].make(full[row.fields[i].name].value));
  }
  Check("every field set", *handle, Positional(sentinels), full, options);

  for (size_t i = 0; i < row.fields.size(); ++i) {
    const auto& f = row.fields[i];
    if (!f.required) continue;
    auto emptied = full;
    emptied[f.name] = {Arg{}, false};
    std::vector<Option> rest;
    for (size_t j = 0; j < row.fields.size(); ++j) {
      if (j != i) rest.push_back(options[j]);
    }
    auto positional = Positional(sentinels);
    for (size_t a = 0; a < row.args.size(); ++a) {
      if (row.args[a] == f.name) positional[a] = Arg{};
    }
    Check(("required " + f.part + " empty").c_str(), *handle, positional, emptied, rest);
  }
}

std::string RowName(const ::testing::TestParamInfo<ExpectedRow>& info) {
  std::string name = info.param.file.substr(0, info.param.file.find('.')) + "_" + info.param.place;
  std::replace(name.begin(), name.end(), '.', '_');
  return name;
}

INSTANTIATE_TEST_SUITE_P(Rows, RequestHarnessTest, ::testing::ValuesIn(ExpectedRows()), RowName);

TEST(ExpectedRowsTest, EveryBuiltEntryHasOneWellFormedRow) {
  EXPECT_EQ(testing::ExpectedRowFaults(), std::vector<std::string>{});
  std::set<std::string> rows;
  for (const auto& row : ExpectedRows()) EXPECT_TRUE(rows.insert(row.place).second) << row.place << " has two rows";
  for (const auto* e : tvqapi::harness::Entries()) EXPECT_TRUE(rows.count(Place(*e))) << Place(*e) << " has no expected row";
}

// The machine-learning chapter counts its own entries; the transcribed rows must agree with it.
TEST(ExpectedRowsTest, MachineLearningRowsMatchTheChaptersFigures) {
  size_t ml = 0, inference = 0, withBody = 0;
  std::map<std::string, int> shapes;
  for (const auto& row : ExpectedRows()) {
    bool isMl = row.place.starts_with("ML.");
    bool isInference = row.place.starts_with("Inference");
    if (!isMl && !isInference) continue;
    (isMl ? ml : inference)++;
    if (row.HasBody()) ++withBody;
    std::string shape;
    for (const auto& a : row.args) {
      const std::string& kind = row.Field(a)->kind;
      shape += (shape.empty() ? "" : "-") + std::string(kind == "oint" ? "integer" : kind);
    }
    shapes[shape.empty() ? "none" : shape]++;
  }
  EXPECT_EQ(ml, 73u);
  EXPECT_EQ(inference, 4u);
  EXPECT_EQ(withBody, 44u);
  const std::map<std::string, int> expected = {{"none", 17},     {"text", 31}, {"text-text", 9},         {"body-text", 8},
                                               {"text-body", 6}, {"body", 4},  {"body-text-integer", 1}, {"text-text-body", 1}};
  EXPECT_EQ(shapes, expected);
}

}  // namespace
}  // namespace trovex
