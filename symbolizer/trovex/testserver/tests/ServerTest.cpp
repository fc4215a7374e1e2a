#include <curl/curl.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "TestServer.h"

namespace trovex::testserver {
namespace {

using nlohmann::json;

struct Answer {
  long status = 0;
  std::string body;
  std::string product;
  std::string contentType;
  int curlCode = 0;
};

size_t Collect(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

size_t Headers(char* data, size_t size, size_t count, void* user) {
  std::string line(data, size * count);
  auto* answer = static_cast<Answer*>(user);
  if (line.rfind("X-Norvane-Product:", 0) == 0) answer->product = line.substr(19, line.find('\r') - 19);
  if (line.rfind("Content-Type:", 0) == 0) answer->contentType = line.substr(14, line.find('\r') - 14);
  return size * count;
}

Answer Send(const std::string& url, const std::string& method, const std::string& body = "",
            std::vector<std::string> headers = {}) {
  CURL* curl = curl_easy_init();
  Answer answer;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  if (method == "HEAD") curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  if (!body.empty()) {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  }
  curl_slist* list = nullptr;
  bool typed = false;
  for (const auto& h : headers) typed = typed || h.rfind("Content-Type:", 0) == 0;
  if (!typed) headers.push_back("Content-Type: application/json");
  for (const auto& h : headers) list = curl_slist_append(list, h.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer.body);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, Headers);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &answer);
  answer.curlCode = curl_easy_perform(curl);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &answer.status);
  curl_slist_free_all(list);
  curl_easy_cleanup(curl);
  return answer;
}

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server = Server::Start();
    server->PutDocument("execs", "e1", R"({"Executable":{"build.id":"b1"},"next_time":100,"retries":1})");
    server->PutDocument("execs", "e2", R"({"Executable.build.id":"b2","next_time":200})");
    server->PutDocument("ranges", "r1", R"({"Symbol.range":{"gte":"10.0.0.0","lt":"10.0.1.0"}})");
    server->PutDocument("ranges", "r2", R"({"Symbol.range":{"gte":"2001:db8::","lt":"2001:db8::100"}})");
  }
  std::vector<std::string> Ids(const std::string& path, const std::string& query) {
    auto answer = Send(server->Url() + path, "POST", query);
    EXPECT_EQ(answer.status, 200) << query << ": " << answer.body;
    std::vector<std::string> ids;
    if (answer.status != 200) return ids;
    json parsed = json::parse(answer.body);
    for (const auto& hit : parsed["hits"]["hits"]) ids.push_back(hit["_id"]);
    return ids;
  }
  std::unique_ptr<Server> server;
};

TEST_F(ServerTest, QueryShapesOfTheSymbolizer) {
  struct Case {
    const char* query;
    std::vector<std::string> ids;
  } cases[] = {
      {R"({"query":{"bool":{"filter":[{"range":{"next_time":{"lte":150,"format":"epoch_second"}}}]}}})", {"e1"}},
      {R"({"query":{"bool":{"filter":{"range":{"next_time":{"lt":200}}}}}})", {"e1"}},
      {R"({"query":{"terms":{"_id":["e2","zz"]}}})", {"e2"}},
      {R"({"query":{"bool":{"should":[{"range":{"next_time":{"gte":150}}},{"bool":{"must_not":{"exists":{"field":"retries"}}}}]}}})",
       {"e2"}},
      {R"({"query":{"bool":{"must_not":{"exists":{"field":"next_time"}}}}})", {}},
      {R"({"query":{"terms":{"Executable.build.id":["b1","b2"]}}})", {"e1", "e2"}},
      {R"({"size":1,"query":{"match_all":{}}})", {"e1"}},
  };
  for (const auto& c : cases) EXPECT_EQ(Ids("/execs/_search", c.query), c.ids) << c.query;

  EXPECT_EQ(Ids("/ranges/_search", R"({"query":{"terms":{"Symbol.range":["10.0.0.7"]}}})"), std::vector<std::string>{"r1"});
  EXPECT_EQ(Ids("/ranges/_search", R"({"query":{"terms":{"Symbol.range":["::ffff:10.0.0.255"]}}})"), std::vector<std::string>{"r1"});
  EXPECT_EQ(Ids("/ranges/_search", R"({"query":{"terms":{"Symbol.range":["10.0.1.0"]}}})"), std::vector<std::string>{});
  EXPECT_EQ(Ids("/ranges/_search", R"({"query":{"terms":{"Symbol.range":["2001:db8::ff"]}}})"), std::vector<std::string>{"r2"});
  EXPECT_EQ(Ids("/execs,ranges/_search", R"({"query":{"match_all":{}}})").size(), 4u);

  auto unknown = Send(server->Url() + "/execs/_search", "POST", R"({"query":{"fuzzy":{"a":"b"}}})");
  EXPECT_EQ(unknown.status, 400);
  EXPECT_NE(unknown.body.find("unknown query [fuzzy]"), std::string::npos);
  EXPECT_EQ(unknown.product, "");

  auto counted = Send(server->Url() + "/execs/_search?track_total_hits=1&_source=false", "POST", "{}");
  auto hits = json::parse(counted.body)["hits"];
  EXPECT_EQ(hits["total"], json::parse(R"({"value":1,"relation":"gte"})"));
  EXPECT_FALSE(hits["hits"][0].contains("_source"));
  EXPECT_EQ(counted.product, "Trovex");
}

TEST_F(ServerTest, BulkItemsAliasesAndDocuments) {
  server->SetAlias("frames", "frames-000001");
  std::string body =
      "{\"index\":{\"_index\":\"frames\",\"_id\":\"a\"}}\n{\"x\":1}\n"
      "{\"create\":{\"_index\":\"frames-000001\",\"_id\":\"a\"}}\n{\"x\":2}\n"
      "{\"index\":{\"_index\":\"direct\"}}\n{\"x\":3}\n"
      "{\"update\":{\"_index\":\"frames\",\"_id\":\"missing\"}}\n{\"doc\":{\"x\":4}}\n";
  auto plain = Send(server->Url() + "/_bulk", "POST", body);
  auto items = json::parse(plain.body)["items"];
  EXPECT_EQ(items[0]["index"]["status"], 201);
  EXPECT_EQ(items[0]["index"]["_index"], "frames-000001");
  EXPECT_EQ(items[1]["create"]["status"], 409);
  EXPECT_EQ(items[2]["index"]["_id"].get<std::string>().size(), 20u);
  EXPECT_EQ(items[3]["update"]["error"]["type"], "document_missing_exception");

  server->InjectFault(Fault::ShortBulk(1));
  auto cut = Send(server->Url() + "/_bulk", "POST", "{\"delete\":{\"_index\":\"x\",\"_id\":\"1\"}}\n{\"delete\":{\"_index\":\"x\",\"_id\":\"2\"}}\n");
  EXPECT_EQ(json::parse(cut.body)["items"].size(), 1u);

  auto aliased = Send(server->Url() + "/_bulk?require_alias=true", "POST", "{\"index\":{\"_index\":\"direct\"}}\n{}\n");
  EXPECT_EQ(json::parse(aliased.body)["items"][0]["index"]["error"]["type"], "index_not_found_exception");

  auto gz = GzipCompress("{\"delete\":{\"_index\":\"frames\",\"_id\":\"a\"}}\n");
  auto deleted = Send(server->Url() + "/_bulk", "POST", gz, {"Content-Encoding: gzip"});
  EXPECT_EQ(json::parse(deleted.body)["items"][0]["delete"]["result"], "deleted");
  EXPECT_FALSE(server->Document("frames-000001", "a"));

  EXPECT_EQ(Send(server->Url() + "/i/_doc/1", "PUT", R"({"a":{"b":1,"c":2}})").status, 201);
  EXPECT_EQ(Send(server->Url() + "/i/_doc/1", "HEAD").status, 200);
  EXPECT_EQ(Send(server->Url() + "/i/_doc/2", "HEAD").status, 404);
  auto got = Send(server->Url() + "/i/_doc/1?_source_includes=a.c", "GET");
  EXPECT_EQ(json::parse(got.body)["_source"], json::parse(R"({"a":{"c":2}})"));
  EXPECT_EQ(Send(server->Url() + "/i/_create/1", "PUT", "{}").status, 409);
  EXPECT_EQ(Send(server->Url() + "/i/_update/1", "POST", R"({"script":{"source":"x"}})").status, 400);
  EXPECT_EQ(Send(server->Url() + "/_unknown/thing", "GET").status, 400);
}

TEST_F(ServerTest, FaultsAndCredentials) {
  server->InjectFault(Fault::Drop(1));
  EXPECT_NE(Send(server->Url() + "/", "GET").curlCode, 0);
  server->InjectFault(Fault::Status(503, 2).On("GET", "/_cluster"));
  EXPECT_EQ(Send(server->Url() + "/", "GET").status, 200);
  EXPECT_EQ(Send(server->Url() + "/_cluster/health", "GET").status, 503);
  EXPECT_EQ(Send(server->Url() + "/_cluster/health", "GET").status, 503);
  auto health = Send(server->Url() + "/_cluster/health?pretty", "GET");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(json::parse(health.body)["status"], "green");
  server->InjectFault(Fault::Delay(std::chrono::milliseconds(200)));
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Send(server->Url() + "/", "GET").status, 200);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200));

  Options options;
  options.apiKeys = {"k1"};
  auto guarded = Server::Start(options);
  EXPECT_EQ(Send(guarded->Url() + "/", "GET").status, 401);
  EXPECT_EQ(Send(guarded->Url() + "/", "GET", "", {"Authorization: APIKey k2"}).status, 401);
  EXPECT_EQ(Send(guarded->Url() + "/", "GET", "", {"Authorization: ApiKey k1"}).status, 200);
}


// The update script the symbolizer sends, the only one the server runs.
const char* kNextTime =
    "if (ctx._source.Symbolization==null){ctx._source.Symbolization=[:];}ctx._source.Symbolization.next_time=params.next_time";

TEST_F(ServerTest, OnlyTheNextTimeScriptRunsAndUpsertsMissingDocuments) {
  auto script = [](const std::string& source, const std::string& lang = "painless") {
    return json{{"source", source}, {"lang", lang}, {"params", {{"next_time", 500}}}};
  };
  server->PutDocument("execs", "dotted", R"({"Symbolization.next_time":1,"keep":true})");
  struct Case {
    std::string id;
    json body;
    long status;
    std::string errorType;       // of a refusal
    std::optional<json> stored;  // the document afterwards; none: absent
  };
  const std::vector<Case> cases = {
      {"e1", {{"script", script(kNextTime)}}, 200, "",
       json::parse(R"({"Executable":{"build.id":"b1"},"next_time":100,"retries":1,"Symbolization":{"next_time":500}})")},
      {"dotted", {{"script", script(kNextTime)}}, 200, "", json::parse(R"({"keep":true,"Symbolization":{"next_time":500}})")},
      {"new", {{"script", script(kNextTime)}, {"upsert", {{"Symbolization", {{"done", true}}}}}}, 201, "",
       json::parse(R"({"Symbolization":{"done":true}})")},
      {"absent", {{"script", script(kNextTime)}}, 404, "document_missing_exception", std::nullopt},
      {"e2", {{"script", script("ctx._source.next_time=params.next_time")}}, 400, "illegal_argument_exception",
       json::parse(R"({"Executable.build.id":"b2","next_time":200})")},
      {"e2", {{"script", script(kNextTime, "expression")}}, 400, "illegal_argument_exception",
       json::parse(R"({"Executable.build.id":"b2","next_time":200})")},
      {"e2", {{"script", {{"source", kNextTime}, {"lang", "painless"}}}}, 400, "illegal_argument_exception",
       json::parse(R"({"Executable.build.id":"b2","next_time":200})")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id + " " + c.body.dump());
    auto answer = Send(server->Url() + "/execs/_update/" + c.id, "POST", c.body.dump());
    EXPECT_EQ(answer.status, c.status) << answer.body;
    if (!c.errorType.empty()) {
      EXPECT_EQ(json::parse(answer.body)["error"]["type"], c.errorType) << answer.body;
    }
    auto stored = server->Document("execs", c.id);
    ASSERT_EQ(stored.has_value(), c.stored.has_value());
    if (stored) {
      EXPECT_EQ(json::parse(*stored), *c.stored);
    }
  }
  // The same rule holds for update items of a bulk request.
  json unknownItem = {{"script", script("x")}};
  json knownItem = {{"script", script(kNextTime)}, {"upsert", json::object()}};
  std::string bulk = "{\"update\":{\"_index\":\"execs\",\"_id\":\"e2\"}}\n" + unknownItem.dump() +
                     "\n{\"update\":{\"_index\":\"execs\",\"_id\":\"b\"}}\n" + knownItem.dump() + "\n";
  auto answer = Send(server->Url() + "/_bulk", "POST", bulk, {"Content-Type: application/x-ndjson"});
  ASSERT_EQ(answer.status, 200) << answer.body;
  json items = json::parse(answer.body)["items"];
  EXPECT_EQ(items[0]["update"]["status"], 400);
  EXPECT_EQ(items[1]["update"]["status"], 201);
}

// Smile documents are kept byte for byte and given back in Smile on request: the service stores
// raw binary symbol data this way.
TEST_F(ServerTest, SmileDocumentsComeBackAsSent) {
  std::string data = std::string("\x00\xff\xfa\xfb\x80 binary", 13);
  std::string doc = std::string(":)\n\x04\xfa", 5) + "\x8c" "Symbfile.data" + "\xfd" + static_cast<char>(0x80 | data.size()) +
                    data + "\xfb";
  const std::vector<std::string> smile = {"Content-Type: application/smile", "Accept: application/json"};
  auto stored = Send(server->Url() + "/pads/_doc/p0", "PUT", doc, smile);
  EXPECT_EQ(stored.status, 201) << stored.body;
  EXPECT_EQ(json::parse(stored.body)["result"], "created");

  auto asSmile = Send(server->Url() + "/pads/_doc/p0", "GET", "", {"Accept: application/smile"});
  EXPECT_EQ(asSmile.status, 200);
  EXPECT_EQ(asSmile.contentType, "application/smile");
  const std::string expected = std::string(":)\n\x05\xfa", 5) + "\x84" "found" "\x23" "\x86" "_source" + doc.substr(4) + "\xfb";
  EXPECT_EQ(asSmile.body, expected);
  EXPECT_NE(asSmile.body.find(data), std::string::npos) << "the binary bytes were changed";

  // Without asking for Smile the reply is JSON.
  auto asJson = Send(server->Url() + "/pads/_doc/p0", "GET");
  EXPECT_EQ(asJson.status, 200);
  EXPECT_EQ(json::parse(asJson.body)["found"], true);

  for (const std::string& bad : {std::string("{\"a\":1}"), std::string(":)\n\x04\xfa", 5), doc.substr(0, doc.size() - 1)}) {
    auto refused = Send(server->Url() + "/pads/_doc/bad", "PUT", bad, smile);
    EXPECT_EQ(refused.status, 400) << bad;
    EXPECT_EQ(json::parse(refused.body)["error"]["type"], "mapper_parsing_exception");
  }
  EXPECT_EQ(Send(server->Url() + "/pads/_create/p0", "PUT", doc, smile).status, 409);
  EXPECT_EQ(Send(server->Url() + "/pads/_doc/missing", "GET", "", {"Accept: application/smile"}).status, 404);

  // A JSON document written over it is no longer answered in Smile.
  EXPECT_EQ(Send(server->Url() + "/pads/_doc/p0", "PUT", R"({"plain":1})").status, 200);
  auto replaced = Send(server->Url() + "/pads/_doc/p0", "GET", "", {"Accept: application/smile"});
  EXPECT_EQ(json::parse(replaced.body, nullptr, false)["_source"], json::parse(R"({"plain":1})")) << replaced.body;
}

}  // namespace
}  // namespace trovex::testserver
