#include "TrovexClient.h"

#include <map>
#include <mutex>
#include <nlohmann/json.hpp>

#include "Log.h"
#include "Monitoring.h"
#include "ServiceMetrics.h"
#include "Smile.h"
#include "StackFrame.h"

namespace symbolizer {

namespace {

using agent::monitoring::Registry;

struct Counters {
  std::mutex mutex;
  std::shared_ptr<Registry> indexing, userClient;
  std::shared_ptr<agent::monitoring::Uint> failureCount;
  std::map<std::string, std::shared_ptr<agent::monitoring::Uint>> byName;

  Counters() {
    indexing = metrics::Group("symbols_app", "indexing");
    userClient = metrics::Group("symbols_app", "user_client");
    failureCount = agent::monitoring::NewUint(indexing, "bulk_indexer_failure_count");
    for (const char* name : {"document_count", "duplicate_document_count", "failed_document_count"}) {
      indexing->NewRegistry(name);
    }
    for (const char* name : {"document_count", "failed_document_count"}) userClient->NewRegistry(name);
  }

  std::shared_ptr<agent::monitoring::Uint> Get(const std::string& registry, const std::string& name,
                                               bool user = false) {
    std::lock_guard lock(mutex);
    auto key = std::string(user ? "user/" : "") + registry + "/" + name;
    auto it = byName.find(key);
    if (it != byName.end()) return it->second;
    auto sub = (user ? userClient : indexing)->GetRegistry(registry);
    auto counter = agent::monitoring::NewUint(sub, name);
    byName[key] = counter;
    return counter;
  }
};

Counters& C() {
  static Counters counters;
  return counters;
}

}  // namespace

uint64_t IndexingCounter(const std::string& registry, const std::string& name) {
  if (registry.empty()) return C().failureCount->Get();
  return C().Get(registry, name)->Get();
}

uint64_t UserClientCounter(const std::string& registry, const std::string& name) {
  return C().Get(registry, name, true)->Get();
}

void IncUserClientCounter(const std::string& registry, const std::string& name) {
  C().Get(registry, name, true)->Inc();
}

void IncIndexingFailure() { C().failureCount->Inc(); }

void RegisterIndexingMetrics() { (void)C(); }

void WriteRecord::Refused(const trovex::tvqutil::BulkIndexerResponseItem& item) {
  std::string line = item.Error.Type + " (<nil>): " + item.String();
  uint64_t count;
  bool summary = false;
  {
    std::lock_guard lock(mutex_);
    count = ++refused_;
    if (count == 1) first_ = line;
    if (count > kLoggedOneByOne && (count & (count - 1)) == 0) {
      summary = true;
      summarized_ = count;
    }
  }
  if (count <= kLoggedOneByOne) {
    log::Errorf("BulkIndexer failure: %s", line.c_str());
  } else if (summary) {
    log::Errorf("BulkIndexer failures: %llu documents refused so far; the first: %s", static_cast<unsigned long long>(count),
                FirstRefusal().c_str());
  }
}

void WriteRecord::Created(const trovex::tvqutil::BulkIndexerResponseItem& item) {
  std::lock_guard lock(mutex_);
  if (item.Result == "created") ++created_;
}

uint64_t WriteRecord::RefusedCount() {
  std::lock_guard lock(mutex_);
  return refused_;
}

std::string WriteRecord::FirstRefusal() {
  std::lock_guard lock(mutex_);
  return first_;
}

uint64_t WriteRecord::CreatedCount() {
  std::lock_guard lock(mutex_);
  return created_;
}

void WriteRecord::LogSummary() {
  uint64_t count;
  {
    std::lock_guard lock(mutex_);
    count = refused_;
    if (count <= kLoggedOneByOne || count == summarized_) return;
    summarized_ = count;
  }
  log::Errorf("BulkIndexer failures: %llu documents refused; the first: %s", static_cast<unsigned long long>(count),
              FirstRefusal().c_str());
}

bool TrovexClient::shutdown(std::chrono::nanoseconds timeout) {
  if (!bulkIndexer) return true;
  auto bounded = timeout.count() > 0 ? trovex::Context::WithTimeout(trovex::Context::Background(), timeout)
                                     : trovex::Context::Background();
  trovex::Error err = bulkIndexer->Close(bounded);
  writes->LogSummary();
  if (!err) return true;
  auto stats = bulkIndexer->Stats();
  const uint64_t settled = stats.NumFlushed + stats.NumFailed;
  const uint64_t dropped = stats.NumAdded > settled ? stats.NumAdded - settled : 0;
  log::Errorf("Failed to flush pending documents: %s; %llu of %llu documents not written", err.Message().c_str(),
              static_cast<unsigned long long>(dropped), static_cast<unsigned long long>(stats.NumAdded));
  return false;
}

uint64_t deleteDocuments(TrovexClient& client, const std::vector<std::pair<std::string, std::string>>& documents) {
  constexpr size_t kBatch = 1000;
  uint64_t failed = 0;
  for (size_t at = 0; at < documents.size(); at += kBatch) {
    const size_t end = std::min(documents.size(), at + kBatch);
    std::string body;
    for (size_t i = at; i < end; ++i) {
      body += R"({"delete":{"_index":)";
      symbols::AppendQuotedString(body, documents[i].first);
      body += R"(,"_id":)";
      symbols::AppendQuotedString(body, documents[i].second);
      body += "}}\n";
    }
    auto& bulk = client.client->Bulk;
    auto reply = bulk(trovex::MakeBody(body), bulk.WithContext(client.ctx));
    if (!reply.ok()) {
      log::Errorf("Failed to delete: %s", reply.error().Message().c_str());
      failed += end - at;
      continue;
    }
    if (reply.value().StatusCode > 299) {
      printErrorResult(reply.value(), "deleteDocuments");
      failed += end - at;
    } else if (reply.value().Body) {
      reply.value().Body->Close();
    }
  }
  return failed;
}

trovex::Result<std::shared_ptr<TrovexClient>> newTrovexClient(
    const trovex::ContextPtr& ctx, tvqconfig::Service& service, ErrorCallback onError, const std::string& apiKey,
    std::function<std::chrono::nanoseconds(int attempt)> retryBackoff) {
  auto output = service.GetOutput();
  if (!output.ok()) return trovex::Error::Wrap(output.error(), "configuration");
  auto config = tvqconfig::NewTvqClientConfig(tvqconfig::kServiceName, output.value());
  if (!config.ok()) return config.error();
  config.value().APIKey = tvqconfig::EncodeTvqAPIKey(apiKey);
  if (apiKey.empty()) config.value().APIKey.clear();
  if (retryBackoff) config.value().RetryBackoff = std::move(retryBackoff);
  auto result = std::make_shared<TrovexClient>();
  auto client = trovex::NewClient(config.value());
  if (!client.ok()) return client.error();
  result->client = client.value();
  auto identity = trovex::NewClient(config.value());
  if (!identity.ok()) return identity.error();
  result->identityClient = identity.value();

  trovex::tvqutil::BulkIndexerConfig bulk;
  bulk.FlushNumBuffers = 2;
  bulk.FlushBytes = 2097152;
  bulk.FlushInterval = std::chrono::seconds(4);
  bulk.FlushConcurrency = 1;
  bulk.Timeout = std::chrono::seconds(120);
  bulk.RequireAlias = true;
  bulk.Client = result->client;
  if (onError) {
    bulk.OnError = std::move(onError);
  } else {
    bulk.OnError = [](const trovex::ContextPtr&, const trovex::Error& err) {
      C().failureCount->Inc();
      log::Errorf("BulkIndexer client failure: %s", err.Message().c_str());
    };
  }
  bulk.OnSuccess = [writes = result->writes](const trovex::ContextPtr&, const trovex::tvqutil::BulkIndexerResponseItem& item) {
    C().Get("document_count", trovex::tvqutil::BulkItemMetricName(item))->Inc();
    writes->Created(item);
  };
  bulk.OnFailure = [writes = result->writes](const trovex::ContextPtr&, const trovex::tvqutil::BulkIndexerResponseItem& item) {
    auto name = trovex::tvqutil::BulkItemMetricName(item);
    if (item.Action == "create" && item.Error.Type == "version_conflict_engine_exception") {
      C().Get("duplicate_document_count", name)->Inc();
      return;
    }
    C().Get("failed_document_count", name)->Inc();
    writes->Refused(item);
  };
  auto indexer = trovex::tvqutil::NewBulkIndexer(std::move(bulk));
  if (!indexer.ok()) return indexer.error();
  result->bulkIndexer = indexer.value();
  result->ctx = ctx;
  return result;
}

namespace {
std::string GoMap(const nlohmann::json& value) {
  if (value.is_object()) {
    std::string out = "map[";
    bool first = true;
    for (auto it = value.begin(); it != value.end(); ++it) {  // nlohmann keeps keys sorted
      if (!first) out += ' ';
      first = false;
      out += it.key() + ":" + GoMap(*it);
    }
    return out + "]";
  }
  if (value.is_array()) {
    std::string out = "[";
    for (size_t i = 0; i < value.size(); ++i) out += (i ? " " : "") + GoMap(value[i]);
    return out + "]";
  }
  if (value.is_string()) return value.get<std::string>();
  if (value.is_null()) return "<nil>";
  return value.dump();
}
}  // namespace

void printErrorResult(trovex::tvqapi::Response& reply, const std::string& operation) {
  std::string type = reply.Header.Get("Content-Type");
  for (auto& c : type) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string body;
  if (reply.Body) {
    auto all = trovex::ReadAll(*reply.Body);
    if (all.ok()) body = all.value();
  }
  if (type == "application/smile") {
    // Only a "found": false is of interest in a Smile reply.
    symbols::MemoryStream in(body);
    symbols::smile::Decoder decoder(in);
    auto err = decoder.Decode([&](std::string_view key, symbols::smile::Value& value) -> symbols::Error {
      if (key == "found" && value.kind == symbols::smile::Value::Kind::Bool && !value.boolean) {
        log::Debugf("Result (%s): Not found", operation.c_str());
      }
      return {};
    });
    if (err) log::Errorf("Failed to parse error response (%s): %s", operation.c_str(), err.Message().c_str());
    return;
  }
  auto parsed = nlohmann::json::parse(body, nullptr, false);
  if (parsed.is_discarded()) {
    log::Errorf("Error parsing the response body (%s): invalid character in JSON", operation.c_str());
    return;
  }
  log::Errorf("(%s) [%s]: %s", operation.c_str(), reply.Status().c_str(), GoMap(parsed).c_str());
}

}  // namespace symbolizer
