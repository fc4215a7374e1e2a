#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "BulkIndexer.h"
#include "ServiceConfig.h"
#include "Trovex.h"

namespace symbolizer {

// What one client's bulk indexer had refused (duplicates aside), and how many documents it created.
// Refusals are logged one by one only for the first few; after those, a summary line at each
// doubling of the count, so that a file of bad documents cannot flood the log.
class WriteRecord {
 public:
  void Refused(const trovex::tvqutil::BulkIndexerResponseItem& item);
  void Created(const trovex::tvqutil::BulkIndexerResponseItem& item);
  uint64_t RefusedCount();
  uint64_t CreatedCount();
  // The first refusal, in the form of the log line.
  std::string FirstRefusal();
  // The line for refusals not yet logged one by one or in a summary; once.
  void LogSummary();

  static constexpr uint64_t kLoggedOneByOne = 5;

 private:
  std::mutex mutex_;
  uint64_t refused_ = 0, summarized_ = 0, created_ = 0;
  std::string first_;
};

// The service's handle on the database: the context its requests carry, two clients made from
// the output section, and the bulk indexer writing through the first.
struct TrovexClient {
  trovex::ContextPtr ctx;
  std::shared_ptr<trovex::Client> client;
  std::shared_ptr<trovex::Client> identityClient;
  std::shared_ptr<trovex::tvqutil::BulkIndexer> bulkIndexer;
  std::shared_ptr<WriteRecord> writes = std::make_shared<WriteRecord>();

  // Flushes what the bulk indexer holds within the time-out (0: however long it takes); what
  // could not be sent by then is dropped and logged. False when something was dropped.
  bool shutdown(std::chrono::nanoseconds timeout = std::chrono::nanoseconds(0));
};

// Deletes the given documents; the number that could not be deleted.
uint64_t deleteDocuments(TrovexClient& client, const std::vector<std::pair<std::string, std::string>>& documents);

using ErrorCallback = std::function<void(const trovex::ContextPtr&, const trovex::Error&)>;

// retryBackoff: the wait before each retry of a request; empty: tvqconfig::RetryBackoff.
trovex::Result<std::shared_ptr<TrovexClient>> newTrovexClient(
    const trovex::ContextPtr& ctx, tvqconfig::Service& service, ErrorCallback onError, const std::string& apiKey,
    std::function<std::chrono::nanoseconds(int attempt)> retryBackoff = {});

// Logs a refused reply under the operation's name.
void printErrorResult(trovex::tvqapi::Response& reply, const std::string& operation);

// The indexing counters of "symbols_app".
uint64_t IndexingCounter(const std::string& registry, const std::string& name);
// The counters of "user_client" ("document_count", "failed_document_count").
uint64_t UserClientCounter(const std::string& registry, const std::string& name);
void IncUserClientCounter(const std::string& registry, const std::string& name);
// One more in "bulk_indexer_failure_count".
void IncIndexingFailure();
// Makes the "symbols_app" registries and "bulk_indexer_failure_count"; once, at start.
void RegisterIndexingMetrics();

}  // namespace symbolizer
