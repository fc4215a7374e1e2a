#pragma once

#include <functional>
#include <memory>
#include <string>

#include "BulkIndexer.h"
#include "ServiceConfig.h"
#include "Trovex.h"

namespace symbolizer {

// The service's handle on the database: the context its requests carry, two clients made from
// the output section, and the bulk indexer writing through the first.
struct TrovexClient {
  trovex::ContextPtr ctx;
  std::shared_ptr<trovex::Client> client;
  std::shared_ptr<trovex::Client> identityClient;
  std::shared_ptr<trovex::tvqutil::BulkIndexer> bulkIndexer;

  // Flushes what the bulk indexer holds, however long it takes.
  void shutdown();
};

using ErrorCallback = std::function<void(const trovex::ContextPtr&, const trovex::Error&)>;

trovex::Result<std::shared_ptr<TrovexClient>> newTrovexClient(const trovex::ContextPtr& ctx,
                                                              tvqconfig::Service& service, ErrorCallback onError,
                                                              const std::string& apiKey);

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
