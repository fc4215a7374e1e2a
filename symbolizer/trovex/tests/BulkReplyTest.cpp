#include <gtest/gtest.h>

#include <mutex>

#include "BulkIndexer.h"
#include "TestServer.h"
#include "Trovex.h"

namespace trovex::tvqutil {
namespace {

std::string Show(const BulkIndexerResponseItem& item) {
  std::string out = item.Action + " " + item.Index + " " + item.DocumentID + " v" + std::to_string(item.Version) + " " +
                    item.Result + " " + std::to_string(item.Status) + " seq" + std::to_string(item.SeqNo) + " t" +
                    std::to_string(item.PrimaryTerm) + " shards" + std::to_string(item.Shards.Total) + "/" +
                    std::to_string(item.Shards.Successful) + "/" + std::to_string(item.Shards.Failed);
  if (!item.Error.Type.empty() || !item.Error.Reason.empty()) {
    out += " error=" + item.Error.Type + "|" + item.Error.Reason + "|" + item.Error.Cause.Type + "|" +
           item.Error.Cause.Reason;
  }
  return out;
}

struct Scanned {
  Error err;
  BulkIndexerResponse head;
  std::vector<std::string> items;
};

Scanned Scan(const std::string& body) {
  Scanned out;
  out.err = ScanBulkResponse(body, out.head, [&](const BulkIndexerResponseItem& item) { out.items.push_back(Show(item)); });
  return out;
}

TEST(BulkReplyTest, ItemsAreReadWithTheMembersTheIndexerReports) {
  const std::string reply = R"({"took":31,"errors":true,"items":[
    {"create":{"_index":"profiling-stackframes","_id":"a","_version":1,"result":"created",
               "_shards":{"total":2,"successful":1,"failed":0},"_seq_no":7,"_primary_term":3,"status":201}},
    {"create":{"_index":"profiling-stackframes","_id":"b","status":409,
               "error":{"type":"version_conflict_engine_exception","reason":"[b]: version conflict",
                        "root_cause":[{"type":"x","reason":"y"}],"index_uuid":"u",
                        "caused_by":{"type":"inner","reason":"why","caused_by":{"type":"deeper"}}}}},
    {"index":{"_index":"docs","_id":"c","status":429,
              "error":{"type":"es_rejected_execution_exception","reason":"rejected execution"}}},
    {"update":{"_index":"docs","_id":"q\"\\\/\u00e9\ud83d\ude00\n","_version":2.0e0,"_seq_no":-4,
               "get":{"found":true,"_source":{"k":[1,{"deep":null}],"s":"}]"}},"forced_refresh":false,"status":200}}
  ]})";
  auto got = Scan(reply);
  EXPECT_FALSE(got.err) << got.err.Message();
  EXPECT_EQ(got.head.Took, 31);
  EXPECT_TRUE(got.head.HasErrors);
  EXPECT_TRUE(got.head.Items.empty());
  EXPECT_EQ(got.items, (std::vector<std::string>{
                           "create profiling-stackframes a v1 created 201 seq7 t3 shards2/1/0",
                           "create profiling-stackframes b v0  409 seq0 t0 shards0/0/0 "
                           "error=version_conflict_engine_exception|[b]: version conflict|inner|why",
                           "index docs c v0  429 seq0 t0 shards0/0/0 error=es_rejected_execution_exception|rejected execution||",
                           "update docs q\"\\/\xc3\xa9\xf0\x9f\x98\x80\n v2  200 seq-4 t0 shards0/0/0",
                       }));
}

TEST(BulkReplyTest, OddButValidShapes) {
  struct Case {
    const char* name;
    std::string reply;
    int64_t took;
    bool errors;
    std::vector<std::string> items;
  };
  const std::vector<Case> cases = {
      {"took after the items, members of unknown kind skipped",
       R"({"items":[{"index":{"_index":5,"_id":null,"status":"201","_version":[1]}}],"took":4,"errors":false})", 4, false,
       {"index   v0  0 seq0 t0 shards0/0/0"}},
      {"items that are not a list are no items", R"({"took":1,"items":{"index":{}},"errors":"yes"})", 1, false, {}},
      {"empty reply object", "{}", 0, false, {}},
      {"item body of another kind keeps only its action", R"({"items":[{"delete":"gone"},{"index":{}}]})", 0, false,
       {"delete   v0  0 seq0 t0 shards0/0/0", "index   v0  0 seq0 t0 shards0/0/0"}},
      {"second key of an item is not read", R"({"items":[{"index":{"_id":"a"},"create":{"_id":"b"}}]})", 0, false,
       {"index  a v0  0 seq0 t0 shards0/0/0"}},
      {"numbers cut and clamped",
       R"({"took":99999999999999999999,"items":[{"index":{"_version":-1.9,"_seq_no":1e300,"_primary_term":-99999999999999999999,"status":3e9}}]})",
       INT64_MAX, false, {"index   v-1  2147483647 seq9223372036854775807 t-9223372036854775808 shards0/0/0"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = Scan(c.reply);
    EXPECT_FALSE(got.err) << got.err.Message();
    EXPECT_EQ(got.head.Took, c.took);
    EXPECT_EQ(got.head.HasErrors, c.errors);
    EXPECT_EQ(got.items, c.items);
  }
}

TEST(BulkReplyTest, MalformedRepliesFailAndKeepTheItemsReadBefore) {
  const std::string first = R"({"index":{"_id":"a","status":201}})";
  const std::string shown = "index  a v0  201 seq0 t0 shards0/0/0";
  struct Case {
    std::string reply;
    const char* error;
    size_t items;
  };
  const std::vector<Case> cases = {
      {"", "invalid JSON in bulk response", 0},
      {"[]", "invalid JSON in bulk response", 0},
      {"<html>busy</html>", "invalid JSON in bulk response", 0},
      {"{\"took\":1,\"items\":[" + first + ",{\"index\":{\"_id\":\"b\",\"sta", "invalid JSON in bulk response", 1},
      {"{\"items\":[" + first + "]", "invalid JSON in bulk response", 1},
      {"{\"items\":[" + first + "]} trailing", "invalid JSON in bulk response", 1},
      {"{\"items\":[" + first + ",7]}", "malformed item in bulk response", 1},
      {"{\"items\":[" + first + ",{}]}", "malformed item in bulk response", 1},
      {R"({"items":[{"index":{"_id":"a\q"}}]})", "invalid JSON in bulk response", 0},
      {"{\"items\":[{\"index\":{\"_id\":\"a\tb\"}}]}", "invalid JSON in bulk response", 0},
      {R"({"items":[{"index":{"_id":"\ud800x"}}]})", "invalid JSON in bulk response", 0},
      {R"({"items":[{"index":{"status":01}}]})", "invalid JSON in bulk response", 0},
      {R"({"items":[{"index":{"status":-}}]})", "invalid JSON in bulk response", 0},
      {R"({"items":[{"index":{"forced_refresh":tru}}]})", "invalid JSON in bulk response", 0},
      {R"({"items":[{"index":{"_id":"a",}}]})", "invalid JSON in bulk response", 0},
      {"{\"took\":1,\"x\":" + std::string(100000, '[') + std::string(100000, ']') + "}", "invalid JSON in bulk response", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply.substr(0, 80));
    auto got = Scan(c.reply);
    ASSERT_TRUE(got.err);
    EXPECT_EQ(got.err.Message(), c.error);
    ASSERT_EQ(got.items.size(), c.items);
    if (c.items) {
      EXPECT_EQ(got.items[0], shown);
    }
  }
}

TEST(BulkReplyTest, DecodeKeepsEveryItem) {
  BulkIndexerResponse out;
  Error err = DecodeBulkResponse(R"({"took":2,"items":[{"index":{"_id":"a"}},{"create":{"_id":"b","status":409}}]})", out);
  ASSERT_FALSE(err) << err.Message();
  ASSERT_EQ(out.Items.size(), 2u);
  EXPECT_EQ(Show(out.Items[0]), "index  a v0  0 seq0 t0 shards0/0/0");
  EXPECT_EQ(Show(out.Items[1]), "create  b v0  409 seq0 t0 shards0/0/0");
}

// The indexer reports the items of a reply that breaks off, then the decoding failure.
TEST(BulkReplyTest, IndexerReportsItemsBeforeABrokenReply) {
  auto server = testserver::Server::Start();
  Config config;
  config.Addresses = {server->Url()};
  config.DisableRetry = true;
  auto client = NewClient(config).value();
  const std::string reply =
      R"({"took":12,"errors":true,"items":[{"index":{"_index":"docs","_id":"a","status":201}},)"
      R"({"index":{"_index":"docs","_id":"b","status":429,"error":{"type":"es_rejected_execution_exception"}}},)"
      R"({"index":{"_index":"docs","_id":"c","stat)";
  server->InjectFault(testserver::Fault::Status(200, 1, reply).On("POST"));

  std::mutex mutex;
  std::vector<std::string> seen;
  BulkIndexerConfig bi;
  bi.Client = client;
  bi.FlushInterval = std::chrono::hours(1);
  bi.OnSuccess = [&](const ContextPtr&, const BulkIndexerResponseItem& item) {
    std::lock_guard lock(mutex);
    seen.push_back("ok " + item.DocumentID);
  };
  bi.OnFailure = [&](const ContextPtr&, const BulkIndexerResponseItem& item) {
    std::lock_guard lock(mutex);
    seen.push_back("failed " + item.DocumentID + " " + std::to_string(item.Status) + " " + item.Error.Type);
  };
  bi.OnError = [&](const ContextPtr&, const Error& err) {
    std::lock_guard lock(mutex);
    seen.push_back("error " + err.Message());
  };
  auto indexer = NewBulkIndexer(bi).value();
  for (const char* id : {"a", "b", "c"}) {
    BulkIndexerItem item;
    item.Action = "index";
    item.Index = "docs";
    item.DocumentID = id;
    item.Document = "{}\n";
    ASSERT_FALSE(indexer->Add(Context::Background(), item));
  }
  ASSERT_FALSE(indexer->Close(Context::Background()));
  EXPECT_EQ(seen, (std::vector<std::string>{"ok a", "failed b 429 es_rejected_execution_exception",
                                            "error BI: failed to decode bulk response: invalid JSON in bulk response"}));
  auto stats = indexer->Stats();
  EXPECT_EQ(stats.NumFlushed, 1u);
  EXPECT_EQ(stats.NumIndexed, 1u);
  EXPECT_EQ(stats.NumFailed, 1u);
  EXPECT_EQ(stats.NumTook, 1u);
  EXPECT_EQ(stats.SumTook, 12u);
  EXPECT_EQ(stats.NumTookItems, 3u);
}

// A decoder of the caller's own still replaces the scan.
TEST(BulkReplyTest, ConfiguredDecoderIsUsed) {
  auto server = testserver::Server::Start();
  Config config;
  config.Addresses = {server->Url()};
  auto client = NewClient(config).value();
  std::vector<std::string> seen;
  BulkIndexerConfig bi;
  bi.Client = client;
  bi.FlushInterval = std::chrono::hours(1);
  bi.Decoder = [](const std::string& body, BulkIndexerResponse& out) {
    BulkIndexerResponseItem item;
    item.Action = "delete";
    item.DocumentID = body.empty() ? "empty" : "from-decoder";
    out.Items.push_back(item);
    return Error::New("partial");
  };
  bi.OnSuccess = [&](const ContextPtr&, const BulkIndexerResponseItem& item) { seen.push_back(item.DocumentID); };
  bi.OnError = [&](const ContextPtr&, const Error& err) { seen.push_back(err.Message()); };
  auto indexer = NewBulkIndexer(bi).value();
  BulkIndexerItem item;
  item.Action = "index";
  item.Index = "docs";
  item.Document = "{}\n";
  ASSERT_FALSE(indexer->Add(Context::Background(), item));
  ASSERT_FALSE(indexer->Close(Context::Background()));
  EXPECT_EQ(seen, (std::vector<std::string>{"BI: failed to decode bulk response: partial", "from-decoder"}));
  EXPECT_EQ(indexer->Stats().NumDeleted, 1u);
}

}  // namespace
}  // namespace trovex::tvqutil
