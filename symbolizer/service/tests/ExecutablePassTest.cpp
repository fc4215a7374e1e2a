#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "Executables.h"
#include "LeafFrames.h"
#include "RangeDocument.h"
#include "ReturnPadsStore.h"
#include "SymbfileWriter.h"
#include "TestServer.h"
#include "support/QuickRetries.h"

namespace symbolizer {
namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;
using symbols::testsupport::SymbfileWriter;

// hi 0x0102030405060708, as the range of 0x401000 below expects.
const symbols::FileID kExe{0x0102030405060708ULL, 0x1112131415161718ULL};

::symbfile::RangeV1 Range(uint64_t start, uint64_t length, const std::string& function) {
  ::symbfile::RangeV1 r;
  r.set_setelfva(start);
  r.set_length(length);
  r.set_funcstr(function);
  r.set_filestr("a.c");
  return r;
}

::symbfile::ReturnPadV1 Pad(uint64_t address, std::vector<uint32_t> funcs, std::vector<uint32_t> files,
                            std::vector<uint32_t> lines) {
  ::symbfile::ReturnPadV1 p;
  p.set_setelfva(address);
  for (auto f : funcs) p.add_func(f);
  for (auto f : files) p.add_file(f);
  for (auto l : lines) p.add_line(l);
  return p;
}

std::string ReturnPads() {
  SymbfileWriter w;
  w.Header().StringTable({"main", "a.c", "inner"});
  w.ReturnPad(Pad(0x4010, {0}, {1}, {12}));
  w.ReturnPad(Pad(0x4020, {0}, {1, 1}, {12, 13}));  // one function short: skipped
  return w.Compressed();
}

class ExecutablePassTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/executable-pass-XXXXXX";
    dir_ = ::mkdtemp(pattern);
    trovex::testserver::Options options;
    options.symbolsDir = dir_;
    server_ = trovex::testserver::Server::Start(options);
    for (const char* alias : {"profiling-stackframes", "profiling-sq-executables", "profiling-symbols-global",
                              "profiling-symbols-private", "profiling-returnpads-private"}) {
      server_->SetAlias(alias, alias);
    }
    auto service = tvqconfig::Service::NewService();
    ASSERT_TRUE(service.ok());
    service_ = service.value();
    agent::flags::FlagSet set("test");
    auto parsed = service_->SourceConfigurations(set, {"-E", "output.trovex.hosts=" + server_->Url()}, {});
    ASSERT_TRUE(parsed.ok()) << parsed.error().Message();
    MakeClient();
    auto symbols = symbols::symbolization::Client::NewHTTPClient(server_->Url() + "/symbols", "symbolizer/test");
    ASSERT_TRUE(symbols.ok());
    SetSymbolsClient(symbols.value());
  }
  void MakeClient() {
    auto client = newTrovexClient(trovex::Context::Background(), *service_, nullptr, "", testing::QuickRetryBackoff);
    ASSERT_TRUE(client.ok()) << client.error().Message();
    client_ = client.value();
  }
  void TearDown() override {
    if (client_) client_->shutdown();
    client_.reset();
    SetSymbolsClient(nullptr);
    fs::remove_all(dir_);
  }

  void PutFile(const symbols::FileID& file, const std::string& name, const std::string& data) {
    fs::path path = dir_ / symbols::symbolization::GetRemoteFilePath(file, name);
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << data;
  }
  void PutPublicFiles(const std::string& ranges) {
    PutFile(kExe, "returnpads", ReturnPads());
    PutFile(kExe, "metadata.json", R"({"version":1,"symbolFileReferences":{"dwarfFileID":")" + kExe.Base64() + "\"}}");
    PutFile(kExe, "ranges", ranges);
  }
  void PutExecutable(const symbols::FileID& file, const std::string& name, std::optional<int64_t> next = {}) {
    json doc = {{"Executable.file.name", name}, {"Executable.build.id", "b1"}};
    if (next) doc["Symbolization.next_time"] = *next;
    server_->PutDocument(kExecutablesIndex, file.Base64(), doc.dump());
  }
  void Queue(const std::string& id, const std::vector<std::string>& ids, int64_t retries) {
    server_->PutDocument(kExecutablesQueue, id,
                         ExecutableSymbolizationData(ids, retries, std::chrono::system_clock::now() - std::chrono::hours(2)));
  }
  void Flush() {
    client_->shutdown();
    client_.reset();
  }
  json Stored(const std::string& index, const std::string& id) {
    auto doc = server_->Document(index, id);
    return doc ? json::parse(*doc) : json();
  }
  int64_t NextTime(const symbols::FileID& file) {
    json doc = Stored(kExecutablesIndex, file.Base64());
    if (doc.contains("Symbolization") && doc["Symbolization"].contains("next_time")) return doc["Symbolization"]["next_time"];
    return doc.value("Symbolization.next_time", int64_t{0});
  }
  size_t RequestsFor(const std::string& suffix) {
    size_t n = 0;
    for (const auto& r : server_->Requests()) n += r.path.ends_with(suffix);
    return n;
  }
  // The retry counts of the queue entries written since the start.
  std::vector<int64_t> QueuedRetries() {
    std::vector<int64_t> out;
    for (const auto& r : server_->Requests()) {
      if (r.path.find("_bulk") == std::string::npos) continue;
      std::istringstream lines(r.body);
      for (std::string line; std::getline(lines, line);) {
        auto doc = json::parse(line, nullptr, false);
        if (doc.is_object() && doc.contains("Executable.file.id")) out.push_back(doc["Symbolization.retries"]);
      }
    }
    return out;
  }

  fs::path dir_;
  std::unique_ptr<trovex::testserver::Server> server_;
  std::shared_ptr<tvqconfig::Service> service_;
  std::shared_ptr<TrovexClient> client_;
};

TEST_F(ExecutablePassTest, PublicFilesBecomeRangesAndFramesAndTheExecutableIsDone) {
  SymbfileWriter ranges;
  ranges.Header().Range(Range(0x401000, 0x20, "main"));
  PutPublicFiles(ranges.Compressed());
  PutExecutable(kExe, "my \"exe\"");
  Queue("q1", {kExe.Base64()}, 0);
  uint64_t updates = UserClientCounter("document_count", "update.profiling-executables");
  int64_t before = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();

  ExecutablePass pass(client_, std::chrono::seconds(10));
  EXPECT_EQ(pass(), std::chrono::nanoseconds(0));
  EXPECT_EQ(pass(), std::chrono::seconds(10));  // queue empty
  Flush();

  json frame = Stored(kStackFramesIndex, symbols::FrameID{kExe, 0x4010}.String());
  EXPECT_EQ(frame["Stackframe.function.name"], json::array({"main"})) << frame;
  EXPECT_EQ(frame["Stackframe.line.number"], json::array({12})) << frame;
  EXPECT_EQ(server_->DocumentCount(kStackFramesIndex), 1u);  // the ragged pad wrote nothing

  json range = Stored(kGlobalSymbolsIndex, symbols::SymbolDocumentID(kExe, 0x401000, 0));
  EXPECT_EQ(range["Symbol.exec.pcrange"]["gte"], "102:304:506:708::40:1000") << range;
  EXPECT_EQ(range["Symbol.exec.pcrange"]["lt"], "102:304:506:708::40:1020") << range;
  EXPECT_EQ(range["Symbol.function.name"], "main");

  EXPECT_GE(NextTime(kExe), before + int64_t{876000} * 3600);
  EXPECT_EQ(UserClientCounter("document_count", "update.profiling-executables"), updates + 1);
  std::string update;
  for (const auto& r : server_->Requests()) {
    if (r.path.find("/_update/") != std::string::npos) update = r.body;
  }
  EXPECT_NE(update.find(R"("Executable.file.name":"my \"exe\"")"), std::string::npos) << update;
  EXPECT_TRUE(QueuedRetries().empty());
}

TEST_F(ExecutablePassTest, ARangeWrittenTwiceIsCountedAsDuplicate) {
  SymbfileWriter ranges;
  ranges.Header().Range(Range(0x401000, 0x20, "main"));
  PutPublicFiles(ranges.Compressed());
  uint64_t duplicates = IndexingCounter("duplicate_document_count", "profiling-symbols-global.create.error.version_conflict_engine_exception");
  for (int round = 0; round < 2; ++round) {
    if (round) MakeClient();
    PutExecutable(kExe, "exe");  // a producer resets the next time
    Queue("q" + std::to_string(round), {kExe.Base64()}, 0);
    ExecutablePass pass(client_, std::chrono::seconds(10));
    EXPECT_EQ(pass(), std::chrono::nanoseconds(0));
    Flush();
  }
  EXPECT_EQ(IndexingCounter("duplicate_document_count", "profiling-symbols-global.create.error.version_conflict_engine_exception"), duplicates + 1);
  EXPECT_TRUE(QueuedRetries().empty());  // not counted as a failure
}

// Each case: what the public service holds, and what the pass then does with the executable.
TEST_F(ExecutablePassTest, FailuresAreMarkedDoneOrRequeuedByTheRetryLimit) {
  SymbfileWriter thirdIsPad;
  thirdIsPad.Header()
      .StringTable({"main", "a.c"})
      .Range(Range(0x1000, 0x10, "f"))
      .Range(Range(0x1010, 0x10, "g"))
      .ReturnPad(Pad(0x1020, {0}, {1}, {1}))
      .Range(Range(0x1030, 0x10, "h"));
  struct Case {
    std::string name;
    bool publicFiles;
    std::string ranges;
    int64_t retries;
    size_t rangesWritten;
    bool markedDone;
    std::vector<int64_t> requeued;
  } cases[] = {
      {"no symbols anywhere", false, "", 0, 0, true, {1}},
      {"third record is a return pad", true, thirdIsPad.Compressed(), 1, 2, false, {2}},
      {"not a symbol file", true, "plain text", 0, 0, false, {1}},
      {"retries exhausted", false, "", 3, 0, true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    if (c.publicFiles) PutPublicFiles(c.ranges);
    PutExecutable(kExe, "exe");
    Queue("q", {kExe.Base64()}, c.retries);
    ExecutablePass pass(client_, std::chrono::seconds(10));
    EXPECT_EQ(pass(), std::chrono::nanoseconds(0));
    Flush();
    EXPECT_EQ(server_->DocumentCount(kGlobalSymbolsIndex), c.rangesWritten);
    EXPECT_EQ(NextTime(kExe) != 0, c.markedDone);
    EXPECT_EQ(QueuedRetries(), c.requeued);
    if (!c.publicFiles) {
      EXPECT_EQ(RequestsFor("/metadata.json"), 0u);  // ranges never fetched
    }
    EXPECT_EQ(RequestsFor("/returnpads"), 1u);
  }
}

TEST_F(ExecutablePassTest, UploadedPartsAreUsedInsteadOfThePublicFiles) {
  PutPublicFiles("");  // present, but must not be fetched
  for (int32_t part = 0; part < 2; ++part) {
    SymbfileWriter w;
    w.Header().StringTable({"main", "a.c"}).ReturnPad(Pad(0x5000 + part, {0}, {1}, {uint32_t(20 + part)}));
    std::string data = w.Compressed();
    ASSERT_FALSE(indexReturnPadsFile(*client_, trovex::MakeBody(data), data.size(), kExe, part, 2));
  }
  PutExecutable(kExe, "exe");
  Queue("q", {kExe.Base64()}, 0);
  ExecutablePass pass(client_, std::chrono::seconds(10));
  EXPECT_EQ(pass(), std::chrono::nanoseconds(0));
  Flush();
  for (int32_t part = 0; part < 2; ++part) {
    json frame = Stored(kStackFramesIndex, symbols::FrameID{kExe, uint64_t(0x5000 + part)}.String());
    EXPECT_EQ(frame["Stackframe.line.number"], json::array({20 + part})) << frame;
  }
  EXPECT_EQ(RequestsFor("/_doc/" + ReturnPadsDocumentID(kExe, 2)), 1u);  // the walk ends at part 2
  EXPECT_EQ(RequestsFor("/returnpads"), 0u);
  EXPECT_NE(NextTime(kExe), 0);
  EXPECT_TRUE(QueuedRetries().empty());
}

TEST_F(ExecutablePassTest, OnlyDueExecutablesAreTaken) {
  symbols::FileID later{7, 8};
  PutExecutable(later, "later", std::chrono::duration_cast<std::chrono::seconds>(
                                    (std::chrono::system_clock::now() + std::chrono::hours(1)).time_since_epoch())
                                    .count());
  symbols::FileID missing{9, 10};  // no executable document at all
  Queue("q", {later.Base64(), missing.Base64()}, 0);
  ExecutablePass pass(client_, std::chrono::seconds(10));
  EXPECT_EQ(pass(), std::chrono::nanoseconds(0));
  Flush();
  EXPECT_EQ(RequestsFor("/returnpads"), 0u);
  EXPECT_EQ(RequestsFor("/_doc/" + ReturnPadsDocumentID(later, 0)), 0u);
  EXPECT_TRUE(QueuedRetries().empty());
  EXPECT_EQ(server_->DocumentCount(kExecutablesQueue), 0u);
}

TEST_F(ExecutablePassTest, AFailingFilterPutsTheTakenEntriesBackWithTheirCounts) {
  symbols::FileID other{5, 6};
  PutExecutable(kExe, "exe");
  PutExecutable(other, "other");
  Queue("q1", {kExe.Base64()}, 0);
  Queue("q2", {other.Base64()}, 2);
  server_->InjectFault(trovex::testserver::Fault::Status(200, 1, "not a reply").On("POST", "/profiling-executables/_search"));
  ExecutablePass pass(client_, std::chrono::seconds(10));
  EXPECT_EQ(pass(), std::chrono::seconds(10));
  Flush();
  auto retries = QueuedRetries();
  std::sort(retries.begin(), retries.end());
  EXPECT_EQ(retries, (std::vector<int64_t>{0, 2}));
  EXPECT_EQ(server_->DocumentCount(kExecutablesQueue), 2u);
  EXPECT_EQ(RequestsFor("/returnpads"), 0u);
}

TEST_F(ExecutablePassTest, FailedUpdatesAreCountedByStatusAndTransport) {
  const std::string name = "update.profiling-executables";
  uint64_t replies = UserClientCounter("document_count", name);
  uint64_t refused = UserClientCounter("failed_document_count", name + ".400");
  uint64_t unsent = UserClientCounter("failed_document_count", name + ".transport");
  Executable exe{kExe.Base64(), "exe", "b1"};
  server_->InjectFault(trovex::testserver::Fault::Status(400).On("POST", "/profiling-executables/_update"));
  setSymbolizationDone(*client_, exe);
  server_->InjectFault(trovex::testserver::Fault::Drop(-1).On("POST", "/profiling-executables/_update"));
  setSymbolizationDone(*client_, exe);
  server_->ClearFaults();
  setSymbolizationDone(*client_, exe);
  EXPECT_EQ(UserClientCounter("document_count", name), replies + 2);
  EXPECT_EQ(UserClientCounter("failed_document_count", name + ".400"), refused + 1);
  EXPECT_EQ(UserClientCounter("failed_document_count", name + ".transport"), unsent + 1);
  EXPECT_NE(NextTime(kExe), 0);  // the upsert made the document
}

TEST(ScriptedUpsertTest, BodyIsExact) {
  EXPECT_EQ(buildScriptedUpsert("a\"b", "id\\1", 42, 7),
            R"({"script":{"source":"if (ctx._source.Symbolization==null){ctx._source.Symbolization=[:];})"
            R"(ctx._source.Symbolization.next_time=params.next_time","lang":"painless","params":{"next_time":42}},)"
            R"("upsert":{"kds.version":"1.12.0","@timestamp":7,"Executable.build.id":"id\\1",)"
            R"("Executable.file.name":"a\"b","Symbolization.next_time":42}})");
}

}  // namespace
}  // namespace symbolizer
