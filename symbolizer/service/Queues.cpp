#include "Queues.h"

#include <ctime>
#include <nlohmann/json.hpp>

#include "Log.h"
#include "StackFrame.h"

namespace symbolizer {

namespace {

using json = nlohmann::json;

const char* TypeName(const json* value) {
  if (!value) return "<nil>";
  switch (value->type()) {
    case json::value_t::null: return "<nil>";
    case json::value_t::boolean: return "bool";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float: return "float64";
    case json::value_t::string: return "string";
    case json::value_t::array: return "[]interface {}";
    case json::value_t::object: return "map[string]interface {}";
    default: return "unknown";
  }
}

const json* At(const json& object, std::initializer_list<const char*> path) {
  const json* node = &object;
  for (const char* key : path) {
    if (!node->is_object()) return nullptr;
    auto it = node->find(key);
    if (it == node->end()) return nullptr;
    node = &*it;
  }
  return node;
}

trovex::Result<std::vector<std::string>> Strings(const json* value) {
  if (value && value->is_string()) return std::vector<std::string>{value->get<std::string>()};
  if (value && value->is_array()) {
    std::vector<std::string> out;
    bool allText = true;
    for (const auto& e : *value) {
      if (!e.is_string()) {
        allText = false;
        break;
      }
      out.push_back(e.get<std::string>());
    }
    if (allText) return out;
  }
  return trovex::Error::New(std::string("unsupported type for Stacktrace.frame.id: ") + TypeName(value));
}

int64_t Retries(const json* value) { return value && value->is_number_integer() ? value->get<int64_t>() : 0; }

}  // namespace

std::mt19937_64& ProcessRandom() {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return rng;
}

trovex::Result<std::vector<std::string>> arrayOfStrings(const std::optional<std::string>& valueJson) {
  if (!valueJson) return Strings(nullptr);
  json value = json::parse(*valueJson, nullptr, false);
  return Strings(value.is_discarded() ? nullptr : &value);
}

std::string RFC3339Nano(std::chrono::system_clock::time_point time) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count();
  time_t secs = static_cast<time_t>(ns / 1000000000);
  long frac = static_cast<long>(ns % 1000000000);
  if (frac < 0) {
    frac += 1000000000;
    --secs;
  }
  struct tm local;
  localtime_r(&secs, &local);
  char buf[64];
  size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &local);
  std::string out(buf, n);
  if (frac) {
    char f[16];
    std::snprintf(f, sizeof f, ".%09ld", frac);
    std::string fraction = f;
    while (fraction.back() == '0') fraction.pop_back();
    out += fraction;
  }
  long off = local.tm_gmtoff;
  if (off == 0) return out + "Z";
  char zone[48];
  std::snprintf(zone, sizeof zone, "%c%02ld:%02ld", off < 0 ? '-' : '+', std::labs(off) / 3600, (std::labs(off) % 3600) / 60);
  return out + zone;
}

trovex::Result<std::optional<std::vector<QueueHit>>> dequeue(TrovexClient& client, const std::string& index) {
  using None = std::optional<std::vector<QueueHit>>;
  auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  std::string body = R"({"query":{"bool":{"filter":[{"range":{"Symbolization.time.next":{"lte":)" +
                     std::to_string(now) + R"(,"format":"epoch_second"}}}]}}})";
  auto& search = client.client->Search;
  auto reply = search(search.WithContext(client.ctx), search.WithIndex({index}), search.WithSize(1000),
                      search.WithTrackTotalHits(false), search.WithPretty(), search.WithBody(trovex::MakeBody(body)));
  if (!reply.ok()) return trovex::Error::Wrap(reply.error(), "failed to search");
  auto& response = reply.value();
  struct Closer {
    std::shared_ptr<trovex::Body> body;
    ~Closer() {
      if (body) body->Close();
    }
  } closer{response.Body};
  if (response.StatusCode > 299) {
    printErrorResult(response, "dequeue-search");
    return None{};
  }
  std::string text;
  if (response.Body) {
    auto all = trovex::ReadAll(*response.Body);
    if (!all.ok()) return trovex::Error::Wrap(all.error(), "failed to parse the response body");
    text = std::move(all.value());
  }
  json parsed = json::parse(text, nullptr, false);
  const json* list = parsed.is_discarded() ? nullptr : At(parsed, {"hits", "hits"});
  if (parsed.is_discarded() || (list && !list->is_array())) {
    return trovex::Error::New("failed to parse the response body: invalid search reply");
  }
  std::vector<QueueHit> hits;
  if (list) {
    for (const auto& hit : *list) {
      const json* id = At(hit, {"_id"});
      const json* source = At(hit, {"_source"});
      hits.push_back({id && id->is_string() ? id->get<std::string>() : std::string(), source ? source->dump() : "{}"});
    }
  }
  if (hits.empty()) return None{};
  log::Debugf("Got queue entry from %s [%s], took %lldms", index.c_str(), response.Status().c_str(),
              static_cast<long long>(parsed.value("took", int64_t{0})));
  if (hits.size() > 10) {
    shuffleN(hits, 10);
    hits.resize(10);
  }
  std::string deletes;
  deletes.reserve(41 * hits.size());
  for (const auto& hit : hits) {
    deletes += R"({"delete":{"_id":)";
    symbols::AppendQuotedString(deletes, hit.id);
    deletes += "}}\n";
  }
  auto& bulk = client.client->Bulk;
  auto deleted = bulk(trovex::MakeBody(deletes), bulk.WithContext(client.ctx), bulk.WithIndex(index), bulk.WithRefresh("true"));
  if (!deleted.ok()) return trovex::Error::Wrap(deleted.error(), "failed to delete");
  struct Closer deleteCloser{deleted.value().Body};
  if (deleted.value().StatusCode > 299) printErrorResult(deleted.value(), "dequeue");
  return None{std::move(hits)};
}

namespace {
// The identifiers sit under a dotted key or under its nested path; both queues read alike.
trovex::Result<std::vector<tvqIDEncoded>> dequeueEntries(TrovexClient& client, const char* index, const char* dotted,
                                                         std::initializer_list<const char*> nested) {
  auto taken = dequeue(client, index);
  if (!taken.ok()) return taken.error();
  std::vector<tvqIDEncoded> out;
  if (!taken.value()) return out;
  for (const auto& hit : *taken.value()) {
    json source = json::parse(hit.source, nullptr, false);
    if (source.is_discarded()) source = json::object();
    const json* ids = At(source, {dotted});
    if (ids && ids->is_array() && !ids->empty()) {
      auto texts = Strings(ids);
      if (texts.ok()) {
        out.push_back({Retries(At(source, {"Symbolization.retries"})), texts.value()});
        continue;
      }
    }
    auto texts = Strings(At(source, nested));
    if (!texts.ok()) {
      log::Errorf("%s", texts.error().Message().c_str());
      continue;
    }
    out.push_back({Retries(At(source, {"Symbolization", "retries"})), texts.value()});
  }
  return out;
}
}  // namespace

trovex::Result<std::vector<tvqIDEncoded>> dequeueLeafFrames(TrovexClient& client) {
  return dequeueEntries(client, kLeafFramesQueue, "Stacktrace.frame.id", {"Stacktrace", "frame", "id"});
}

trovex::Result<std::vector<tvqIDEncoded>> dequeueExecutables(TrovexClient& client) {
  return dequeueEntries(client, kExecutablesQueue, "Executable.file.id", {"Executable", "file", "id"});
}

std::string LeafFrameSymbolizationData(const std::vector<symbols::FrameID>& frames, int64_t retries,
                                       std::chrono::system_clock::time_point now) {
  std::string out = R"({"kds.version":"1.12.0","Stacktrace.frame.id":[)";
  for (size_t i = 0; i < frames.size(); ++i) {
    if (i) out += ',';
    symbols::AppendQuotedString(out, frames[i].String());
  }
  out += R"(],"Time.created":")" + RFC3339Nano(now) + R"(","Symbolization.time.next":")" +
         RFC3339Nano(now + std::chrono::seconds(300)) + R"(","Symbolization.retries":)" + std::to_string(retries) + "}\n";
  return out;
}

void enqueueLeafFrames(TrovexClient& client, const std::vector<symbols::FrameID>& frames, int64_t retries) {
  if (frames.empty()) return;
  log::Debugf("Enqueue %zu leaf frames with retries=%lld", frames.size(), static_cast<long long>(retries));
  trovex::tvqutil::BulkIndexerItem item;
  item.Index = kLeafFramesQueue;
  item.Action = "index";
  item.Document = LeafFrameSymbolizationData(frames, retries, std::chrono::system_clock::now());
  if (trovex::Error err = client.bulkIndexer->Add(client.ctx, item)) {
    log::ErrorfWith({{"method", "enqueueLeafFrames"}}, "Trovex indexing error: %s", err.Message().c_str());
  }
}

std::string ExecutableSymbolizationData(const std::vector<std::string>& ids, int64_t retries,
                                        std::chrono::system_clock::time_point now) {
  std::string out = R"({"kds.version":"1.12.0","Executable.file.id":[)";
  for (size_t i = 0; i < ids.size(); ++i) {
    if (i) out += ',';
    symbols::AppendQuotedString(out, ids[i]);
  }
  auto next = now + std::chrono::minutes(int64_t{1} << retries);
  out += R"(],"Time.created":")" + RFC3339Nano(now) + R"(","Symbolization.time.next":")" + RFC3339Nano(next) +
         R"(","Symbolization.retries":)" + std::to_string(retries) + "}\n";
  return out;
}

void enqueueFailedExecutables(TrovexClient& client, const std::vector<std::string>& ids, int64_t retries) {
  trovex::tvqutil::BulkIndexerItem item;
  item.Index = kExecutablesQueue;
  item.Action = "index";
  item.Document = ExecutableSymbolizationData(ids, retries, std::chrono::system_clock::now());
  if (trovex::Error err = client.bulkIndexer->Add(client.ctx, item)) {
    log::ErrorfWith({{"method", "enqueueFailedExecutables"}}, "Trovex indexing error: %s", err.Message().c_str());
  }
}

}  // namespace symbolizer
