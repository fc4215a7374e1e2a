#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Context.h"
#include "Error.h"
#include "Http.h"

namespace trovex {
class Client;
}

// Asynchronous bulk writes: items are serialised at once, gzip-compressed into a few
// preallocated buffers and sent by flush workers when a buffer is nearly full or a timer fires.
namespace trovex::tvqutil {

struct BulkIndexerItem {
  // Sent unchanged: the caller writes the document's JSON and its final newline.
  std::string Document;
  std::optional<int64_t> Version;
  std::optional<int> RetryOnConflict;
  std::string Index;
  std::string Action;  // "index", "create", "delete" or "update"
  std::string DocumentID;
  std::string Routing;
  std::string VersionType;
  bool RequireAlias = false;
};

struct BulkIndexerResponseItem {
  std::string Action;  // the key of the reply's item map
  std::string Index;
  std::string DocumentID;
  int64_t Version = 0;
  std::string Result;
  int Status = 0;
  int64_t SeqNo = 0;
  int64_t PrimaryTerm = 0;
  struct {
    int64_t Total = 0, Successful = 0, Failed = 0;
  } Shards;
  struct {
    std::string Type, Reason;
    struct {
      std::string Type, Reason;
    } Cause;
  } Error;

  // The item in a readable form, for logs.
  std::string String() const;
};

struct BulkIndexerResponse {
  int64_t Took = 0;
  bool HasErrors = false;
  std::vector<BulkIndexerResponseItem> Items;
};

// Decodes a bulk reply; the items decoded before a failure stay in the reply.
using BulkResponseDecoder = std::function<Error(const std::string& body, BulkIndexerResponse& out)>;
Error DecodeBulkResponse(const std::string& body, BulkIndexerResponse& out);

// Reads a bulk reply in one pass: "took" and "errors" go into `head` (its Items stay as they
// are), each item is handed to `onItem` as soon as it is read, in order. The item is reused
// for the next one. Items handed over before a failure stand.
using BulkItemVisitor = std::function<void(const BulkIndexerResponseItem&)>;
Error ScanBulkResponse(std::string_view body, BulkIndexerResponse& head, const BulkItemVisitor& onItem);

struct BulkIndexerStats {
  uint64_t NumAdded = 0, NumFlushed = 0, NumFailed = 0, NumIndexed = 0, NumCreated = 0, NumUpdated = 0,
           NumDeleted = 0, NumRequests = 0, NumCancelled = 0, NumTook = 0, SumTook = 0, NumTookItems = 0,
           NumRTDuration = 0, SumRTDuration = 0, NumRTItems = 0;
};

struct BulkIndexerConfig {
  int FlushNumBuffers = 0;                      // default 1
  size_t FlushBytes = 0;                        // default 4,000,000
  std::chrono::nanoseconds FlushInterval{0};    // default 30 s
  int FlushConcurrency = 0;                     // default 2, at most FlushNumBuffers
  std::shared_ptr<trovex::Client> Client;       // default: a client with the default configuration
  BulkResponseDecoder Decoder;                  // default: the reply is scanned item by item
  std::function<void(const ContextPtr&, const Error&)> OnError;
  std::function<ContextPtr(const ContextPtr&)> OnFlushStart;
  std::function<void(const ContextPtr&)> OnFlushEnd;
  std::function<void(const ContextPtr&, const BulkIndexerResponseItem&)> OnSuccess;
  std::function<void(const ContextPtr&, const BulkIndexerResponseItem&)> OnFailure;
  std::string ID;
  std::string Index, Pipeline, Refresh, Routing, WaitForActiveShards;
  std::vector<std::string> Source, SourceExcludes, SourceIncludes, FilterPath;
  trovex::Header Header;
  bool Pretty = false, Human = false, ErrorTrace = false, RequireAlias = false;
  std::chrono::nanoseconds Timeout{0};  // default 30 s
};

class BulkIndexer {
 public:
  virtual ~BulkIndexer() = default;
  // Waits while the intake is full; the context's error when it ends first.
  virtual Error Add(const ContextPtr& ctx, const BulkIndexerItem& item) = 0;
  // Ends the intake and waits until everything queued has been sent and reported. Add must not
  // be called after Close.
  virtual Error Close(const ContextPtr& ctx) = 0;
  virtual std::string ID() const = 0;
  virtual BulkIndexerStats Stats() const = 0;
};

Result<std::shared_ptr<BulkIndexer>> NewBulkIndexer(BulkIndexerConfig config);

// The action line and the document of one item, as they go into the bulk body.
Result<std::string> marshallItem(const BulkIndexerItem& item);
// "<short index>.<action>", or with an error "<short index>.<action>.error.<type>".
std::string BulkItemMetricName(const BulkIndexerResponseItem& item);
// The index name without one leading "." and without its date or version suffix.
std::string ShortIndexName(const std::string& index);

}  // namespace trovex::tvqutil
