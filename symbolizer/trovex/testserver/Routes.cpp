#include <arpa/inet.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <cstring>
#include <nlohmann/json.hpp>

#include "ServerState.h"

namespace trovex::testserver {

namespace {

using json = nlohmann::json;

const char* const kNextTimeScript =
    "if (ctx._source.Symbolization==null){ctx._source.Symbolization=[:];}ctx._source.Symbolization.next_time=params.next_time";

// Split on the escaped form, so an escaped "/" stays inside its segment.
std::vector<std::string> Segments(const std::string& path) {
  std::vector<std::string> out;
  if (path.size() <= 1) return out;
  size_t start = 1;
  while (start <= path.size()) {
    auto end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    out.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  if (!out.empty() && out.back().empty() && path.size() > 1) out.pop_back();
  for (auto& segment : out) segment = PercentDecode(segment, false);
  return out;
}

std::vector<std::string> SplitComma(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= text.size()) {
    auto end = text.find(',', start);
    if (end == std::string::npos) end = text.size();
    if (end > start) out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

std::string Dump(const json& value, const RecordedRequest& request) {
  return request.query.count("pretty") ? value.dump(2) + "\n" : value.dump();
}

Answer Reply(int status, const json& value, const RecordedRequest& request) {
  Answer answer;
  answer.status = status;
  answer.body = Dump(value, request);
  return answer;
}

json ErrorBody(int status, const std::string& type, const std::string& reason) {
  json cause = {{"type", type}, {"reason", reason}};
  return {{"error", {{"root_cause", json::array({cause})}, {"type", type}, {"reason", reason}}}, {"status", status}};
}

Answer Fail(int status, const std::string& type, const std::string& reason, const RecordedRequest& request) {
  return Reply(status, ErrorBody(status, type, reason), request);
}

// Values under a dotted field: a flat key with dots, or nested objects, or both; arrays spread.
void Collect(const json& node, std::string_view path, std::vector<const json*>& out) {
  if (node.is_array()) {
    for (const auto& element : node) Collect(element, path, out);
    return;
  }
  if (path.empty()) {
    out.push_back(&node);
    return;
  }
  if (!node.is_object()) return;
  for (auto it = node.begin(); it != node.end(); ++it) {
    const std::string& key = it.key();
    if (path == key) {
      Collect(*it, {}, out);
    } else if (path.size() > key.size() && path.starts_with(key) && path[key.size()] == '.') {
      Collect(*it, path.substr(key.size() + 1), out);
    }
  }
}

std::vector<const json*> FieldValues(const json& source, const std::string& field) {
  std::vector<const json*> out;
  Collect(source, field, out);
  std::vector<const json*> flat;
  for (auto* value : out) {
    if (value->is_array()) {
      for (const auto& element : *value) flat.push_back(&element);
    } else {
      flat.push_back(value);
    }
  }
  return flat;
}

bool ParseIp(const std::string& text, unsigned char out[16]) {
  unsigned char v4[4];
  if (inet_pton(AF_INET, text.c_str(), v4) == 1) {
    std::memset(out, 0, 10);
    out[10] = out[11] = 0xff;
    std::memcpy(out + 12, v4, 4);
    return true;
  }
  return inet_pton(AF_INET6, text.c_str(), out) == 1;
}

std::optional<double> Number(const json& value) {
  if (value.is_number()) return value.get<double>();
  if (value.is_string()) {
    const std::string& text = value.get_ref<const std::string&>();
    if (text.empty()) return std::nullopt;
    char* end = nullptr;
    double parsed = std::strtod(text.c_str(), &end);
    if (end && *end == '\0') return parsed;
  }
  return std::nullopt;
}

// Orders two scalars: numbers (also numeric texts), IP addresses as 16 bytes, else texts.
std::optional<int> Compare(const json& a, const json& b) {
  // Addresses above 2^53 stay exact.
  auto whole = [](const json& v) -> std::optional<uint64_t> {
    if (v.is_number_unsigned()) return v.get<uint64_t>();
    if (v.is_number_integer() && v.get<int64_t>() >= 0) return uint64_t(v.get<int64_t>());
    return std::nullopt;
  };
  if (auto wa = whole(a), wb = whole(b); wa && wb) return (*wa > *wb) - (*wa < *wb);
  if (a.is_string() && b.is_string()) {
    unsigned char ia[16], ib[16];
    if (ParseIp(a.get<std::string>(), ia) && ParseIp(b.get<std::string>(), ib)) {
      int c = std::memcmp(ia, ib, 16);
      return (c > 0) - (c < 0);
    }
  }
  auto na = Number(a), nb = Number(b);
  if (na && nb) return (*na > *nb) - (*na < *nb);
  if (a.is_string() && b.is_string()) {
    int c = a.get<std::string>().compare(b.get<std::string>());
    return (c > 0) - (c < 0);
  }
  if (a.is_boolean() && b.is_boolean()) return a == b ? 0 : (a.get<bool>() ? 1 : -1);
  return std::nullopt;
}

// Seconds since the epoch of an RFC 3339 text, for ranges given with "format":"epoch_second".
std::optional<double> EpochSeconds(const std::string& text) {
  struct tm t{};
  const char* rest = strptime(text.c_str(), "%Y-%m-%dT%H:%M:%S", &t);
  if (!rest) return std::nullopt;
  double seconds = static_cast<double>(timegm(&t));
  if (*rest == '.') {
    char* end = nullptr;
    seconds += std::strtod(rest, &end);
    rest = end;
  }
  if (*rest == 'Z') return seconds;
  int h = 0, m = 0;
  if ((*rest == '+' || *rest == '-') && std::sscanf(rest + 1, "%d:%d", &h, &m) == 2) {
    return seconds - (*rest == '+' ? 1 : -1) * (h * 3600.0 + m * 60.0);
  }
  return std::nullopt;
}

bool InRange(const json& value, const json& bounds) {
  if (value.is_string() && bounds.value("format", "") == "epoch_second") {
    auto seconds = EpochSeconds(value.get<std::string>());
    if (!seconds) return false;
    json copy = bounds;
    copy.erase("format");
    return InRange(json(*seconds), copy);
  }
  for (auto it = bounds.begin(); it != bounds.end(); ++it) {
    const std::string& op = it.key();
    if (op != "gte" && op != "gt" && op != "lte" && op != "lt") continue;
    auto c = Compare(value, *it);
    if (!c) return false;
    if ((op == "gte" && *c < 0) || (op == "gt" && *c <= 0) || (op == "lte" && *c > 0) || (op == "lt" && *c >= 0)) {
      return false;
    }
  }
  return true;
}

bool IsRangeValue(const json& value) {
  return value.is_object() && (value.contains("gte") || value.contains("gt") || value.contains("lte") || value.contains("lt"));
}

// A term against one stored value; a stored range (such as an ip_range) contains the term.
bool TermMatches(const json& stored, const json& term) {
  if (IsRangeValue(stored)) return InRange(term, stored);
  auto c = Compare(stored, term);
  return c && *c == 0;
}

std::vector<json> Clauses(const json& body, const char* name) {
  std::vector<json> out;
  if (!body.contains(name)) return out;
  const auto& clause = body[name];
  if (clause.is_array()) {
    for (const auto& element : clause) out.push_back(element);
  } else {
    out.push_back(clause);
  }
  return out;
}

// Only the query shapes the symbolizer sends; anything else is an error, so tests fail loudly.
bool Matches(const json& query, const std::string& id, const json& source, std::string& error) {
  if (!query.is_object() || query.size() != 1) {
    error = "query malformed, must start with start_object";
    return false;
  }
  const std::string& kind = query.begin().key();
  const json& body = query.begin().value();
  if (kind == "match_all") return true;
  if (kind == "match_none") return false;
  if (kind == "ids") {
    for (const auto& value : body.value("values", json::array())) {
      if (value == id) return true;
    }
    return false;
  }
  if (kind == "term" || kind == "terms" || kind == "range" || kind == "exists") {
    if (!body.is_object() || body.empty()) {
      error = "[" + kind + "] query malformed";
      return false;
    }
  }
  if (kind == "exists") {
    for (auto* value : FieldValues(source, body.value("field", ""))) {
      if (!value->is_null()) return true;
    }
    return false;
  }
  if (kind == "term" || kind == "terms" || kind == "range") {
    auto field = body.begin().key();
    json spec = body.begin().value();
    if (kind == "terms" && !spec.is_array()) {
      error = "[terms] query does not support [" + field + "]";
      return false;
    }
    if (kind == "term" && spec.is_object()) spec = spec.value("value", json());
    if (kind == "range" && !spec.is_object()) {
      error = "[range] query malformed, no start_object after query name";
      return false;
    }
    std::vector<json> terms = kind == "terms" ? std::vector<json>(spec.begin(), spec.end()) : std::vector<json>{spec};
    if (field == "_id") {
      for (const auto& term : terms) {
        if (kind == "range" ? InRange(json(id), term) : term == id) return true;
      }
      return false;
    }
    for (auto* stored : FieldValues(source, field)) {
      if (kind == "range") {
        if (InRange(*stored, spec)) return true;
        continue;
      }
      for (const auto& term : terms) {
        if (TermMatches(*stored, term)) return true;
      }
    }
    return false;
  }
  if (kind == "bool") {
    auto all = [&](const char* name) {
      for (const auto& clause : Clauses(body, name)) {
        if (!Matches(clause, id, source, error)) return false;
      }
      return true;
    };
    if (!all("filter") || !all("must")) return false;
    for (const auto& clause : Clauses(body, "must_not")) {
      if (Matches(clause, id, source, error)) return false;
    }
    auto should = Clauses(body, "should");
    int64_t wanted = body.contains("minimum_should_match") ? body["minimum_should_match"].get<int64_t>()
                     : (body.contains("filter") || body.contains("must")) ? 0
                     : should.empty() ? 0 : 1;
    int64_t hits = 0;
    for (const auto& clause : should) hits += Matches(clause, id, source, error);
    return error.empty() && hits >= wanted;
  }
  error = "unknown query [" + kind + "]";
  return false;
}

// One key of a search's "sort": a field, its order and the value that stands for a missing one.
struct SortKey {
  std::string field;
  bool ascending = true;
  json missing;  // null: missing values sort last
};

bool ReadSort(const json& body, std::vector<SortKey>& out, std::string& error) {
  if (!body.contains("sort")) return true;
  json list = body["sort"].is_array() ? body["sort"] : json::array({body["sort"]});
  for (const auto& entry : list) {
    SortKey key;
    if (entry.is_string()) {
      key.field = entry.get<std::string>();
    } else if (entry.is_object() && entry.size() == 1) {
      key.field = entry.begin().key();
      const json& spec = entry.begin().value();
      std::string order = spec.is_string() ? spec.get<std::string>() : spec.value("order", "asc");
      if (order != "asc" && order != "desc") {
        error = "[sort] unknown order [" + order + "]";
        return false;
      }
      key.ascending = order == "asc";
      if (spec.is_object() && spec.contains("missing") && !spec["missing"].is_string()) key.missing = spec["missing"];
    } else {
      error = "[sort] malformed";
      return false;
    }
    out.push_back(std::move(key));
  }
  return true;
}

json SortValues(const std::vector<SortKey>& keys, const json& source) {
  json out = json::array();
  for (const auto& key : keys) {
    auto values = FieldValues(source, key.field);
    out.push_back(values.empty() ? key.missing : *values.front());
  }
  return out;
}

int CompareSorted(const std::vector<SortKey>& keys, const json& a, const json& b) {
  for (size_t i = 0; i < keys.size(); ++i) {
    if (a[i].is_null() || b[i].is_null()) {
      if (a[i].is_null() != b[i].is_null()) return a[i].is_null() ? 1 : -1;
      continue;
    }
    auto c = Compare(a[i], b[i]);
    if (c && *c != 0) return keys[i].ascending ? *c : -*c;
  }
  return 0;
}

bool PatternMatch(const std::string& pattern, const std::string& path) {
  if (pattern.ends_with("*")) return path.starts_with(pattern.substr(0, pattern.size() - 1));
  return path == pattern || path.starts_with(pattern + ".");
}

bool Descends(const std::vector<std::string>& patterns, const std::string& path) {
  for (const auto& p : patterns) {
    if (p.starts_with(path + ".") || (p.ends_with("*") && (path + ".").starts_with(p.substr(0, p.size() - 1)))) return true;
  }
  return false;
}

json FilterObject(const json& node, const std::string& prefix, const std::vector<std::string>& includes,
                  const std::vector<std::string>& excludes) {
  json out = json::object();
  for (auto it = node.begin(); it != node.end(); ++it) {
    std::string path = prefix.empty() ? it.key() : prefix + "." + it.key();
    bool excluded = std::any_of(excludes.begin(), excludes.end(), [&](const auto& p) { return PatternMatch(p, path); });
    if (excluded) continue;
    bool included = includes.empty() || std::any_of(includes.begin(), includes.end(), [&](const auto& p) { return PatternMatch(p, path); });
    if (included && (excludes.empty() || !it->is_object())) {
      out[it.key()] = *it;
    } else if (it->is_object() && (included || Descends(includes, path))) {
      json inner = FilterObject(*it, path, included ? std::vector<std::string>{} : includes, excludes);
      if (!inner.empty()) out[it.key()] = inner;
    }
  }
  return out;
}

struct SourceFilter {
  bool enabled = true;
  std::vector<std::string> includes;
  std::vector<std::string> excludes;

  json Apply(const json& source) const { return FilterObject(source, "", includes, excludes); }
};

SourceFilter ReadSourceFilter(const RecordedRequest& request, const json* body) {
  SourceFilter filter;
  if (body && body->contains("_source")) {
    const auto& s = (*body)["_source"];
    if (s.is_boolean()) filter.enabled = s.get<bool>();
    if (s.is_string()) filter.includes = {s.get<std::string>()};
    if (s.is_array()) {
      for (const auto& f : s) filter.includes.push_back(f.get<std::string>());
    }
    if (s.is_object()) {
      for (const auto& f : s.value("includes", json::array())) filter.includes.push_back(f.get<std::string>());
      for (const auto& f : s.value("excludes", json::array())) filter.excludes.push_back(f.get<std::string>());
    }
  }
  if (auto it = request.query.find("_source"); it != request.query.end()) {
    if (it->second == "false") {
      filter.enabled = false;
    } else if (it->second != "true") {
      filter.includes = SplitComma(it->second);
    }
  }
  if (auto it = request.query.find("_source_includes"); it != request.query.end()) {
    filter.includes = SplitComma(it->second);
    if (filter.includes.empty()) filter.includes = {""};
  }
  if (auto it = request.query.find("_source_excludes"); it != request.query.end()) filter.excludes = SplitComma(it->second);
  return filter;
}

json Shards() { return {{"total", 1}, {"successful", 1}, {"failed", 0}}; }

class Api {
 public:
  Api(Server::Impl& state, const RecordedRequest& request) : state_(state), request_(request) {}

  Answer Serve() {
    auto parts = Segments(request_.rawPath);
    const std::string& m = request_.method;
    if (parts.empty()) {
      if (m == "GET" || m == "HEAD") return Root();
    } else if (parts[0] == "symbols" && !state_.options.symbolsDir.empty() && (m == "GET" || m == "HEAD")) {
      return SymbolObject(state_, request_);
    } else if (parts[0] == "_cluster" && parts.size() == 2 && parts[1] == "health" && m == "GET") {
      return Health();
    } else if (parts[0] == "_nodes" && parts.size() == 2 && parts[1] == "http" && m == "GET") {
      return Nodes();
    } else if (parts.back() == "_bulk" && parts.size() <= 2 && (m == "POST" || m == "PUT")) {
      return Bulk(parts.size() == 2 ? parts[0] : std::string());
    } else if (parts.back() == "_search" && parts.size() <= 2 && (m == "POST" || m == "GET")) {
      return Search(parts.size() == 2 ? parts[0] : std::string());
    } else if (parts.size() >= 2 && parts.size() <= 3 && !parts[0].starts_with("_")) {
      const std::string& index = parts[0];
      const std::string& what = parts[1];
      std::string id = parts.size() == 3 ? parts[2] : std::string();
      if (what == "_doc" && parts.size() == 3 && (m == "GET" || m == "HEAD")) return GetDocument(index, id);
      if (what == "_doc" && parts.size() == 3 && m == "DELETE") return DeleteDocument(index, id);
      if (what == "_doc" && (m == "PUT" || m == "POST")) {
        return IndexDocument(index, id, request_.query.count("op_type") && request_.query.at("op_type") == "create");
      }
      if (what == "_create" && parts.size() == 3 && (m == "PUT" || m == "POST")) return IndexDocument(index, id, true);
      if (what == "_update" && parts.size() == 3 && m == "POST") return UpdateDocument(index, id);
    }
    return Fail(400, "illegal_argument_exception",
                "the test server does not serve " + m + " " + request_.path, request_);
  }

 private:
  Answer Root() {
    json info = {{"name", "trovex-test-node"},
                 {"cluster_name", state_.options.clusterName},
                 {"cluster_uuid", "t3st-c1u5t3r-uu1d"},
                 {"version",
                  {{"number", "8.13.0"},
                   {"build_flavor", "default"},
                   {"minimum_wire_compatibility_version", "7.17.0"},
                   {"minimum_index_compatibility_version", "7.0.0"}}},
                 {"tagline", kTagline}};
    return Reply(200, info, request_);
  }

  Answer Health() {
    std::string colour;
    {
      std::lock_guard lock(state_.mutex);
      colour = state_.healthStatus;
    }
    json health = {{"cluster_name", state_.options.clusterName}, {"status", colour}, {"timed_out", false},
                   {"number_of_nodes", 1}, {"number_of_data_nodes", 1}, {"active_primary_shards", 1},
                   {"active_shards", 1}, {"unassigned_shards", 0}};
    return Reply(200, health, request_);
  }

  Answer Nodes() {
    std::vector<Node> nodes;
    {
      std::lock_guard lock(state_.mutex);
      if (state_.nodes) nodes = *state_.nodes;
    }
    if (nodes.empty() && !HasNodes()) {
      nodes.push_back({"node-1", "trovex-test-node", {"master", "data", "ingest"}, "127.0.0.1:" + std::to_string(state_.port)});
    }
    json out = {{"_nodes", {{"total", nodes.size()}, {"successful", nodes.size()}, {"failed", 0}}},
                {"cluster_name", state_.options.clusterName},
                {"nodes", json::object()}};
    for (const auto& node : nodes) {
      out["nodes"][node.id] = {{"name", node.name},
                               {"roles", node.roles},
                               {"attributes", json::object()},
                               {"http", {{"publish_address", node.publishAddress}}}};
    }
    return Reply(200, out, request_);
  }

  bool HasNodes() {
    std::lock_guard lock(state_.mutex);
    return state_.nodes.has_value();
  }

  std::string NewId() {
    static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    uint64_t n = ++state_.idCounter * 0x9E3779B97F4A7C15ull;
    std::string id;
    for (int i = 0; i < 20; ++i) {
      id += kAlphabet[n & 63];
      n = (n >> 6) | (n << 58);
      if (i == 9) n ^= state_.idCounter;
    }
    return id;
  }

  // State lock held.
  std::string Resolve(const std::string& name) {
    auto it = state_.aliases.find(name);
    return it == state_.aliases.end() ? name : it->second;
  }

  json Written(const std::string& index, const std::string& id, const StoredDocument& doc, const char* result) {
    return {{"_index", index}, {"_id", id}, {"_version", doc.version}, {"result", result},
            {"_shards", Shards()}, {"_seq_no", doc.seqNo}, {"_primary_term", 1}};
  }

  // State lock held. Returns (status, item body).
  std::pair<int, json> Store(const std::string& index, const std::string& id, const json& source, bool createOnly) {
    auto& docs = state_.indices[index];
    auto it = docs.find(id);
    if (it != docs.end() && createOnly) {
      json error = {{"type", "version_conflict_engine_exception"},
                    {"reason", "[" + id + "]: version conflict, document already exists (current version [" +
                                   std::to_string(it->second.version) + "])"},
                    {"index", index}};
      return {409, {{"_index", index}, {"_id", id}, {"status", 409}, {"error", error}}};
    }
    bool created = it == docs.end();
    auto& doc = docs[id];
    doc.version = created ? 1 : doc.version + 1;
    doc.seqNo = state_.nextSeqNo++;
    doc.source = source.dump();
    return {created ? 201 : 200, Written(index, id, doc, created ? "created" : "updated")};
  }

  static void Merge(json& target, const json& patch) {
    for (auto it = patch.begin(); it != patch.end(); ++it) {
      if (it->is_object() && target.contains(it.key()) && target[it.key()].is_object()) {
        Merge(target[it.key()], *it);
      } else {
        target[it.key()] = *it;
      }
    }
  }

  // State lock held.
  std::pair<int, json> Update(const std::string& index, const std::string& id, const json& body) {
    auto& docs = state_.indices[index];
    auto it = docs.find(id);
    if (body.contains("script")) {
      // Only the symbolizer's next-time script runs here.
      const json& script = body["script"];
      bool known = script.is_object() && script.value("source", "") == kNextTimeScript &&
                   script.value("lang", "") == "painless" && script.contains("params") &&
                   script["params"].is_object() && script["params"].contains("next_time");
      if (!known) {
        json error = {{"type", "illegal_argument_exception"}, {"reason", "the test server runs no such update script"}};
        return {400, {{"_index", index}, {"_id", id}, {"status", 400}, {"error", error}}};
      }
      if (it == docs.end()) {
        if (body.contains("upsert")) return Store(index, id, body["upsert"], false);
        json error = {{"type", "document_missing_exception"}, {"reason", "[" + id + "]: document missing"}, {"index", index}};
        return {404, {{"_index", index}, {"_id", id}, {"status", 404}, {"error", error}}};
      }
      json current = json::parse(it->second.source);
      json merged = current;
      if (!merged.contains("Symbolization") || !merged["Symbolization"].is_object()) merged["Symbolization"] = json::object();
      merged["Symbolization"]["next_time"] = script["params"]["next_time"];
      merged.erase("Symbolization.next_time");
      it->second.version++;
      it->second.seqNo = state_.nextSeqNo++;
      it->second.source = merged.dump();
      return {200, Written(index, id, it->second, "updated")};
    }
    if (it == docs.end()) {
      if (body.contains("upsert")) return Store(index, id, body["upsert"], false);
      if (body.value("doc_as_upsert", false) && body.contains("doc")) return Store(index, id, body["doc"], false);
      docs.erase(id);
      json error = {{"type", "document_missing_exception"}, {"reason", "[" + id + "]: document missing"}, {"index", index}};
      return {404, {{"_index", index}, {"_id", id}, {"status", 404}, {"error", error}}};
    }
    json current = json::parse(it->second.source);
    json merged = current;
    if (body.contains("doc")) Merge(merged, body["doc"]);
    if (merged == current) return {200, Written(index, id, it->second, "noop")};
    it->second.version++;
    it->second.seqNo = state_.nextSeqNo++;
    it->second.source = merged.dump();
    return {200, Written(index, id, it->second, "updated")};
  }

  // State lock held.
  std::pair<int, json> Delete(const std::string& index, const std::string& id) {
    auto& docs = state_.indices[index];
    auto it = docs.find(id);
    if (it == docs.end()) {
      StoredDocument gone;
      gone.seqNo = state_.nextSeqNo++;
      return {404, Written(index, id, gone, "not_found")};
    }
    StoredDocument removed = it->second;
    removed.version++;
    removed.seqNo = state_.nextSeqNo++;
    docs.erase(it);
    return {200, Written(index, id, removed, "deleted")};
  }

  Answer Bulk(const std::string& defaultIndex) {
    std::vector<std::string> lines;
    size_t start = 0;
    const std::string& body = request_.body;
    while (start < body.size()) {
      auto end = body.find('\n', start);
      if (end == std::string::npos) end = body.size();
      if (end > start) lines.push_back(body.substr(start, end - start));
      start = end + 1;
    }
    if (lines.empty()) {
      return Fail(400, "action_request_validation_exception", "Validation Failed: 1: no requests added;", request_);
    }
    bool requireAlias = request_.query.count("require_alias") && request_.query.at("require_alias") == "true";
    json items = json::array();
    bool errors = false;
    std::lock_guard lock(state_.mutex);
    for (size_t i = 0; i < lines.size(); ++i) {
      json action = json::parse(lines[i], nullptr, false);
      if (action.is_discarded() || !action.is_object() || action.size() != 1) {
        return Fail(400, "illegal_argument_exception", "Malformed action/metadata line [" + std::to_string(i + 1) + "]", request_);
      }
      std::string op = action.begin().key();
      const json& meta = action.begin().value();
      if (op != "create" && op != "index" && op != "update" && op != "delete") {
        return Fail(400, "illegal_argument_exception", "Action/metadata line [" + std::to_string(i + 1) +
                                                            "] contains an unknown parameter [" + op + "]", request_);
      }
      std::string index = meta.value("_index", defaultIndex);
      std::string id = meta.value("_id", "");
      if (index.empty()) return Fail(400, "action_request_validation_exception", "Validation Failed: 1: index is missing;", request_);
      json source;
      if (op != "delete") {
        if (i + 1 >= lines.size()) {
          return Fail(400, "illegal_argument_exception", "The bulk request must be terminated by a newline [\\n]", request_);
        }
        source = json::parse(lines[++i], nullptr, false);
        if (source.is_discarded()) return Fail(400, "x_content_parse_exception", "cannot parse the source of line " + std::to_string(i + 1), request_);
      }
      std::pair<int, json> outcome;
      bool itemAlias = meta.value("require_alias", requireAlias);
      const int scripted = NextItemStatus(state_);
      if (scripted != 0 && scripted != 201) {
        json error = {{"type", scripted == 429 ? "es_rejected_execution_exception" : "document_parsing_exception"},
                      {"reason", "scripted item answer " + std::to_string(scripted)}};
        outcome = {scripted, {{"_index", index}, {"_id", id}, {"status", scripted}, {"error", error}}};
      } else if (itemAlias && !state_.aliases.count(index)) {
        json error = {{"type", "index_not_found_exception"},
                      {"reason", "no such index [" + index + "] and [require_alias] request flag is [true] and [" + index +
                                     "] is not an alias"},
                      {"index", index}};
        outcome = {404, {{"_index", index}, {"_id", id}, {"status", 404}, {"error", error}}};
      } else {
        index = Resolve(index);
        if (op == "create" || op == "index") {
          if (id.empty()) id = NewId();
          outcome = Store(index, id, source, op == "create");
        } else if (id.empty()) {
          json error = {{"type", "action_request_validation_exception"}, {"reason", "Validation Failed: 1: id is missing;"}};
          outcome = {400, {{"_index", index}, {"status", 400}, {"error", error}}};
        } else if (op == "update") {
          outcome = Update(index, id, source);
        } else {
          outcome = Delete(index, id);
        }
      }
      outcome.second["status"] = outcome.first;
      if (outcome.second.contains("error")) errors = true;
      items.push_back({{op, outcome.second}});
    }
    return Reply(200, {{"took", 1}, {"errors", errors}, {"items", items}}, request_);
  }

  Answer Search(const std::string& indexList) {
    json body = json::object();
    if (!request_.body.empty()) {
      body = json::parse(request_.body, nullptr, false);
      if (body.is_discarded() || !body.is_object()) return Fail(400, "parse_exception", "request body is not a JSON object", request_);
    }
    for (auto it = body.begin(); it != body.end(); ++it) {
      static const char* kKnown[] = {"query", "size", "from", "_source", "track_total_hits", "sort", "search_after"};
      if (std::none_of(std::begin(kKnown), std::end(kKnown), [&](const char* k) { return it.key() == k; })) {
        return Fail(400, "parsing_exception", "Unknown key for a START_OBJECT in [" + it.key() + "].", request_);
      }
    }
    json query = body.value("query", json{{"match_all", json::object()}});
    int64_t size = body.value("size", int64_t{10});
    int64_t from = body.value("from", int64_t{0});
    if (auto it = request_.query.find("size"); it != request_.query.end()) size = std::stoll(it->second);
    if (auto it = request_.query.find("from"); it != request_.query.end()) from = std::stoll(it->second);
    json track = body.value("track_total_hits", json(10000));
    if (auto it = request_.query.find("track_total_hits"); it != request_.query.end()) {
      track = it->second == "true" ? json(true) : it->second == "false" ? json(false) : json(std::stoll(it->second));
    }
    auto filter = ReadSourceFilter(request_, &body);

    struct Hit {
      std::string index, id;
      json source;
      int64_t seqNo;
      json sortValues;
    };
    std::vector<Hit> hits;
    std::string error;
    {
      std::lock_guard lock(state_.mutex);
      std::vector<std::string> wanted = SplitComma(indexList);
      for (auto& [name, docs] : state_.indices) {
        bool selected = wanted.empty();
        for (auto w : wanted) {
          w = Resolve(w);
          if (w == "*" || w == "_all" || w == name || (w.ends_with("*") && name.starts_with(w.substr(0, w.size() - 1)))) selected = true;
        }
        if (!selected) continue;
        for (auto& [id, doc] : docs) {
          json source = json::parse(doc.source);
          if (Matches(query, id, source, error)) hits.push_back({name, id, std::move(source), doc.seqNo, json()});
          if (!error.empty()) break;
        }
      }
    }
    if (!error.empty()) return Fail(400, "parsing_exception", error, request_);
    std::sort(hits.begin(), hits.end(), [](const Hit& a, const Hit& b) { return a.seqNo < b.seqNo; });
    std::vector<SortKey> sort;
    if (!ReadSort(body, sort, error)) return Fail(400, "parsing_exception", error, request_);
    for (auto& hit : hits) hit.sortValues = SortValues(sort, hit.source);
    if (!sort.empty()) {
      std::stable_sort(hits.begin(), hits.end(), [&](const Hit& a, const Hit& b) { return CompareSorted(sort, a.sortValues, b.sortValues) < 0; });
    }
    if (body.contains("search_after")) {
      const json& after = body["search_after"];
      if (sort.empty() || !after.is_array() || after.size() != sort.size()) {
        return Fail(400, "illegal_argument_exception", "search_after has " + std::to_string(after.size()) +
                    " value(s) but sort has " + std::to_string(sort.size()), request_);
      }
      std::erase_if(hits, [&](const Hit& hit) { return CompareSorted(sort, hit.sortValues, after) <= 0; });
    }
    json list = json::array();
    for (size_t i = static_cast<size_t>(std::max<int64_t>(from, 0)); i < hits.size() && list.size() < static_cast<size_t>(std::max<int64_t>(size, 0)); ++i) {
      json hit = {{"_index", hits[i].index}, {"_id", hits[i].id}, {"_score", 1.0}};
      if (!sort.empty()) hit["sort"] = hits[i].sortValues;
      if (filter.enabled) hit["_source"] = filter.Apply(hits[i].source);
      list.push_back(std::move(hit));
    }
    json hitsBlock = {{"max_score", hits.empty() ? json() : json(1.0)}, {"hits", list}};
    int64_t total = static_cast<int64_t>(hits.size());
    if (track.is_boolean() && track.get<bool>()) {
      hitsBlock["total"] = {{"value", total}, {"relation", "eq"}};
    } else if (track.is_number()) {
      int64_t cap = track.get<int64_t>();
      hitsBlock["total"] = {{"value", std::min(total, cap)}, {"relation", total > cap ? "gte" : "eq"}};
    }
    json out = {{"took", 1}, {"timed_out", false},
                {"_shards", {{"total", 1}, {"successful", 1}, {"skipped", 0}, {"failed", 0}}}, {"hits", hitsBlock}};
    return Reply(200, out, request_);
  }

  Answer GetDocument(const std::string& name, const std::string& id) {
    auto filter = ReadSourceFilter(request_, nullptr);
    std::lock_guard lock(state_.mutex);
    std::string index = Resolve(name);
    auto i = state_.indices.find(index);
    if (i == state_.indices.end() || !i->second.count(id)) {
      return Reply(404, {{"_index", index}, {"_id", id}, {"found", false}}, request_);
    }
    const auto& doc = i->second.at(id);
    if (!doc.smile.empty() && IsSmile(request_.Header("Accept"))) return SmileSource(doc);
    json out = {{"_index", index}, {"_id", id}, {"_version", doc.version}, {"_seq_no", doc.seqNo},
                {"_primary_term", 1}, {"found", true}};
    if (filter.enabled) out["_source"] = filter.Apply(json::parse(doc.source));
    return Reply(200, out, request_);
  }

  static bool IsSmile(const std::string& type) { return type.starts_with("application/smile"); }

  // Smile documents are kept as sent and given back whole under "_source".
  Answer IndexSmileDocument(const std::string& name, std::string id, bool createOnly) {
    const std::string& body = request_.body;
    if (body.size() < 6 || body.compare(0, 3, ":)\n") != 0 || body[4] != '\xfa' || body.back() != '\xfb') {
      return Fail(400, "mapper_parsing_exception", "failed to parse Smile document", request_);
    }
    std::lock_guard lock(state_.mutex);
    std::string index = Resolve(name);
    if (id.empty()) id = NewId();
    auto [status, item] = Store(index, id, json::object(), createOnly);
    if (status == 409) return Reply(409, ErrorBody(409, "version_conflict_engine_exception", item["error"]["reason"]), request_);
    state_.indices[index][id].smile = body;
    return Reply(status, item, request_);
  }

  Answer SmileSource(const StoredDocument& doc) {
    Answer answer;
    answer.contentType = "application/smile";
    answer.body = std::string(":)\n\x05\xfa", 5);
    answer.body += "\x84" "found" "\x23" "\x86" "_source";
    answer.body.append(doc.smile, 4, std::string::npos);
    answer.body += '\xfb';
    return answer;
  }

  Answer IndexDocument(const std::string& name, std::string id, bool createOnly) {
    if (IsSmile(request_.Header("Content-Type"))) return IndexSmileDocument(name, id, createOnly);
    json source = json::parse(request_.body, nullptr, false);
    if (source.is_discarded() || !source.is_object()) return Fail(400, "mapper_parsing_exception", "failed to parse", request_);
    std::lock_guard lock(state_.mutex);
    std::string index = Resolve(name);
    if (id.empty()) id = NewId();
    auto [status, item] = Store(index, id, source, createOnly);
    if (status == 409) return Reply(409, ErrorBody(409, "version_conflict_engine_exception", item["error"]["reason"]), request_);
    state_.indices[index][id].smile.clear();
    return Reply(status, item, request_);
  }

  Answer UpdateDocument(const std::string& name, const std::string& id) {
    json body = json::parse(request_.body, nullptr, false);
    if (body.is_discarded() || !body.is_object()) return Fail(400, "x_content_parse_exception", "failed to parse", request_);
    std::lock_guard lock(state_.mutex);
    auto [status, item] = Update(Resolve(name), id, body);
    if (item.contains("error")) return Reply(status, ErrorBody(status, item["error"]["type"], item["error"]["reason"]), request_);
    return Reply(status, item, request_);
  }

  Answer DeleteDocument(const std::string& name, const std::string& id) {
    std::lock_guard lock(state_.mutex);
    auto [status, item] = Delete(Resolve(name), id);
    return Reply(status, item, request_);
  }

  Server::Impl& state_;
  const RecordedRequest& request_;
};

}  // namespace

std::string TruncateBulkItems(const std::string& body, int count) {
  json doc = json::parse(body, nullptr, false);
  if (doc.is_discarded() || !doc.contains("items")) return body;
  auto& items = doc["items"];
  if (items.size() > static_cast<size_t>(count)) items.erase(items.begin() + count, items.end());
  return doc.dump();
}

Answer Route(Server::Impl& state, const RecordedRequest& request) { return Api(state, request).Serve(); }

}  // namespace trovex::testserver
