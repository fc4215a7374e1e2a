#include "Executables.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <vector>
#include <nlohmann/json.hpp>

#include "LeafFrames.h"
#include "Log.h"
#include "Base64.h"
#include "RangeDocument.h"
#include "RateLimiter.h"
#include "ReturnPadsStore.h"
#include "StackFrame.h"
#include "UploadedRanges.h"

namespace symbolizer {

namespace {

using json = nlohmann::json;
using symbols::symbfile::Reader;

std::mutex symbolsMutex;
std::shared_ptr<symbols::symbolization::Client> sharedSymbolsClient;

int64_t UnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

struct BodyCloser {
  std::shared_ptr<trovex::Body> body;
  ~BodyCloser() {
    if (body) body->Close();
  }
};

// The reader is closed on every way out, the download with it.
struct ReaderCloser {
  Reader* reader;
  ~ReaderCloser() {
    if (reader) (void)reader->Close();
  }
};

std::string TextAt(const json& source, const char* object, const char* key) {
  std::string dotted = std::string(object) + "." + key;
  if (auto it = source.find(dotted); it != source.end() && it->is_string()) return it->get<std::string>();
  auto outer = source.find(object);
  if (outer == source.end() || !outer->is_object()) return {};
  auto inner = outer->find(key);
  return inner != outer->end() && inner->is_string() ? inner->get<std::string>() : std::string();
}

// "Executable" -> "file" -> "name", in the nested or any dotted form.
std::string ExecutableField(const json& source, const char* group, const char* key) {
  std::string whole = std::string("Executable.") + group + "." + key;
  if (auto it = source.find(whole); it != source.end() && it->is_string()) return it->get<std::string>();
  auto outer = source.find("Executable");
  if (outer == source.end() || !outer->is_object()) return {};
  return TextAt(*outer, group, key);
}

// Bulk refusals are logged and skipped; a cancellation of the context ends the writer.
symbols::Error AddDocument(TrovexClient& client, const char* method, const std::string& index,
                           trovex::tvqutil::BulkIndexerItem& item) {
  trovex::Error err = client.bulkIndexer->Add(client.ctx, item);
  if (!err) return {};
  log::ErrorfWith({{"method", method}, {"index", index}}, "Trovex bulk indexer error: %s", err.Message().c_str());
  if (err.Is(trovex::ErrorKind::Canceled) || err.Is(trovex::ErrorKind::DeadlineExceeded)) {
    return symbols::Error::New(err.Message(), symbols::ErrorKind::Canceled);
  }
  return {};
}

}  // namespace

void SetSymbolsClient(std::shared_ptr<symbols::symbolization::Client> client) {
  std::lock_guard lock(symbolsMutex);
  sharedSymbolsClient = std::move(client);
}

std::shared_ptr<symbols::symbolization::Client> SymbolsClient() {
  std::lock_guard lock(symbolsMutex);
  return sharedSymbolsClient;
}

std::string filterExecutablesBody(const std::vector<std::string>& ids, int64_t now) {
  std::string nowText = std::to_string(now);
  std::string body;
  size_t size = nowText.size() + 740;
  for (const auto& id : ids) size += id.size() + 3;
  body.reserve(size);
  body += R"({"query":{"bool":{"filter":[{"terms":{"_id":[)";
  for (size_t i = 0; i < ids.size(); ++i) {
    if (i) body += ',';
    symbols::AppendQuotedString(body, ids[i]);
  }
  body += R"(]}},{"bool":{"should":[{"range":{"Symbolization.next_time":{"lt":")" + nowText +
          R"(","format":"epoch_second"}}},{"bool":{"must_not":[{"exists":{"field":"Symbolization.next_time"}}]}}]}}]}}})";
  return body;
}

trovex::Result<std::optional<withRetries<Executable>>> filterExecutables(TrovexClient& client, int64_t retries,
                                                                         const std::vector<std::string>& ids) {
  using None = std::optional<withRetries<Executable>>;
  auto& search = client.client->Search;
  auto reply = search(search.WithContext(client.ctx), search.WithIndex({kExecutablesIndex}),
                      search.WithTrackTotalHits(false), search.WithSource({"Executable.file.name,Executable.build.id"}),
                      search.WithBody(trovex::MakeBody(filterExecutablesBody(ids, UnixNow()))));
  if (!reply.ok()) return trovex::Error::Wrap(reply.error(), "failed to search");
  auto& response = reply.value();
  BodyCloser closer{response.Body};
  if (response.StatusCode > 299) {
    printErrorResult(response, "filterExecutables");
    return None{};
  }
  std::string text;
  if (response.Body) {
    auto all = trovex::ReadAll(*response.Body);
    if (!all.ok()) return trovex::Error::Wrap(all.error(), "failed to parse the response body");
    text = std::move(all.value());
  }
  json parsed = json::parse(text, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) {
    return trovex::Error::New("failed to parse the response body: invalid search reply");
  }
  log::Debugf("Filtering executables took %lldms [%d]", static_cast<long long>(parsed.value("took", int64_t{0})),
              response.StatusCode);
  std::map<std::string, Executable> byID;
  auto hits = parsed.find("hits");
  if (hits != parsed.end() && hits->is_object()) {
    auto list = hits->find("hits");
    if (list != hits->end() && list->is_array()) {
      for (const auto& hit : *list) {
        Executable executable;
        executable.ID = hit.value("_id", "");
        json source = hit.value("_source", json::object());
        executable.FileName = ExecutableField(source, "file", "name");
        executable.BuildID = ExecutableField(source, "build", "id");
        log::Debugf("FileID %s name '%s'", executable.ID.c_str(), executable.FileName.c_str());
        byID[executable.ID] = std::move(executable);
      }
    }
  }
  withRetries<Executable> out{retries, {}};
  for (auto& [id, executable] : byID) out.records.push_back(std::move(executable));
  return None{std::move(out)};
}

trovex::Result<ExecutableEntries> getExecutables(TrovexClient& client) {
  ExecutableEntries out;
  auto taken = dequeueExecutables(client);
  if (!taken.ok()) {
    out.wait = true;
    return trovex::Error::Wrap(taken.error(), "failed to get executables");
  }
  if (taken.value().empty()) {
    out.wait = true;
    return out;
  }
  const auto& entries = taken.value();
  for (size_t i = 0; i < entries.size(); ++i) {
    auto filtered = filterExecutables(client, entries[i].retries, entries[i].records);
    if (!filtered.ok()) {
      // The entries were deleted from the queue already; they go back as they came.
      for (size_t j = i; j < entries.size(); ++j) enqueueFailedExecutables(client, entries[j].records, entries[j].retries);
      return trovex::Error::Wrap(filtered.error(), "failed to get executables");
    }
    if (filtered.value()) out.entries.push_back(std::move(*filtered.value()));
  }
  return out;
}

symbols::Error writeRangeBasedDebugInfo(TrovexClient& client, const symbols::FileID& file, Reader& reader,
                                        bool isPrivate, UploadedRanges* checked) {
  const std::string index = isPrivate ? kPrivateSymbolsIndex : kGlobalSymbolsIndex;
  std::string offsets, lines, rawID;
  offsets.reserve(1024);
  lines.reserve(1024);
  rawID.reserve(32);
  symbols::ExecRange doc;
  trovex::tvqutil::BulkIndexerItem item;
  item.Index = index;
  item.Action = "create";
  uint64_t handled = 0;
  UploadedRanges unchecked(UINT64_MAX);
  if (isPrivate && !checked) checked = &unchecked;
  for (;;) {
    auto next = reader.Next();
    if (!next.ok()) return next.error();
    if (next.value().End()) break;
    if (!next.value().range) return symbols::Error::New("encountered non-range record in range symbfile");
    const auto& range = *next.value().range;
    if (checked) {
      if (symbols::Error err = checked->Add(range.Base(), range.Length(), range.Depth())) return err;
    }
    symbols::FillExecRange(doc, file, range, offsets, lines);
    rawID.clear();
    symbols::AppendEncodeSymbolID(rawID, file, range.Base(), range.Depth());
    item.DocumentID.clear();
    symbols::AppendBase64(item.DocumentID, reinterpret_cast<const uint8_t*>(rawID.data()), rawID.size());
    item.Document.clear();
    doc.AppendJSON(item.Document);
    item.Document += '\n';  // bulk lines end in a newline; the range writer leaves it out
    if (symbols::Error err = AddDocument(client, "writeRangeBasedDebugInfo", index, item)) return err;
    ratelimit::Writes().Add();
    ++handled;
  }
  log::Debugf("PC ranges written: %llu", static_cast<unsigned long long>(handled));
  if (checked) return checked->CheckNoOverlap();
  return {};
}

symbols::Error writeNonLeafSymbols(TrovexClient& client, const symbols::FileID& file, Reader& reader) {
  std::vector<std::string_view> fileNames, functionNames;
  fileNames.reserve(32);
  functionNames.reserve(32);
  symbols::StackFrame frame;
  frame.KdsVersion = std::string(symbols::kKdsVersion);
  frame.FileName.reserve(32);
  frame.FunctionName.reserve(32);
  frame.LineNumber.reserve(32);
  trovex::tvqutil::BulkIndexerItem item;
  item.Index = kStackFramesIndex;
  item.Action = "create";
  uint64_t symbolized = 0;
  for (;;) {
    auto next = reader.Next();
    if (!next.ok()) return next.error();
    if (next.value().End()) break;
    if (!next.value().pad) return symbols::Error::New("encountered non-return-pad record in return pad file");
    const auto& pad = *next.value().pad;
    fileNames.clear();
    functionNames.clear();
    pad.FileNames(fileNames);
    pad.FunctionNames(functionNames);
    if (fileNames.empty()) {
      log::Errorf("Ignored return pad without file names");
      continue;
    }
    const auto& padLines = pad.Lines();
    if (fileNames.size() != functionNames.size() || fileNames.size() != static_cast<size_t>(padLines.size())) {
      log::Errorf("Ignored return pad with inconsistent data");
      continue;
    }
    frame.FileName.assign(fileNames.begin(), fileNames.end());
    frame.FunctionName.assign(functionNames.begin(), functionNames.end());
    frame.LineNumber.assign(padLines.begin(), padLines.end());
    item.DocumentID = symbols::FrameID{file, pad.Base()}.String();
    item.Document = frame.MarshalJSON();
    if (symbols::Error err = AddDocument(client, "writeNonLeafSymbols", kStackFramesIndex, item)) return err;
    ratelimit::Writes().Add();
    ++symbolized;
  }
  log::Debugf("Frames symbolized: %llu", static_cast<unsigned long long>(symbolized));
  return {};
}

namespace {
symbols::Result<std::unique_ptr<Reader>> ReaderOver(symbols::Result<std::unique_ptr<symbols::InputStream>> stream) {
  if (!stream.ok()) return stream.error();
  auto reader = Reader::NewReaderCloser(std::move(stream.value()));
  if (!reader.ok()) return symbols::Error::Flatten(reader.error(), "failed to create symbfile reader: ");
  return std::move(reader.value());
}

symbols::Error NoClient() { return symbols::Error::New("no public symbols client"); }
}  // namespace

symbols::Result<std::unique_ptr<Reader>> getReturnPadsFile(const symbols::FileID& file) {
  auto client = SymbolsClient();
  if (!client) return NoClient();
  return ReaderOver(client->GetReturnPadsAsStream(file));
}

symbols::Result<std::unique_ptr<Reader>> getRangesFile(const symbols::FileID& file) {
  auto client = SymbolsClient();
  if (!client) return NoClient();
  return ReaderOver(client->GetResolvedRangesAsStream(file));
}

symbols::Error indexPublicReturnPads(TrovexClient& client, const std::string& id) {
  auto file = symbols::FileIDFromBase64(id);
  if (!file.ok()) return file.error();
  auto reader = getReturnPadsFile(file.value());
  if (!reader.ok()) return reader.error();
  ReaderCloser closer{reader.value().get()};
  if (symbols::Error err = writeNonLeafSymbols(client, file.value(), *reader.value())) {
    return symbols::Error::Flatten(err, "failed to write non-leaf symbols: ");
  }
  return {};
}

symbols::Error indexPublicRanges(TrovexClient& client, const std::string& id) {
  auto file = symbols::FileIDFromBase64(id);
  if (!file.ok()) return file.error();
  auto reader = getRangesFile(file.value());
  if (!reader.ok()) return reader.error();
  ReaderCloser closer{reader.value().get()};
  if (symbols::Error err = writeRangeBasedDebugInfo(client, file.value(), *reader.value(), false)) {
    return symbols::Error::Flatten(err, "failed to write ranges: ");
  }
  return {};
}

std::string buildScriptedUpsert(const std::string& fileName, const std::string& buildID, int64_t nextTime,
                                int64_t now) {
  std::string next = std::to_string(nextTime);
  std::string out =
      R"({"script":{"source":"if (ctx._source.Symbolization==null){ctx._source.Symbolization=[:];}ctx._source.Symbolization.next_time=params.next_time","lang":"painless","params":{"next_time":)" +
      next + R"(}},"upsert":{"kds.version":"1.12.0","@timestamp":)" + std::to_string(now) + R"(,"Executable.build.id":)";
  symbols::AppendQuotedString(out, buildID);
  out += R"(,"Executable.file.name":)";
  symbols::AppendQuotedString(out, fileName);
  out += R"(,"Symbolization.next_time":)" + next + "}}";
  return out;
}

void setSymbolizationDone(TrovexClient& client, const Executable& executable) {
  int64_t now = UnixNow();
  int64_t next = now + int64_t{876000} * 3600;
  auto& update = client.client->Update;
  auto reply = update(kExecutablesIndex, executable.ID,
                      trovex::MakeBody(buildScriptedUpsert(executable.FileName, executable.BuildID, next, now)),
                      update.WithContext(client.ctx), update.WithRefresh("true"));
  const std::string name = std::string("update.") + kExecutablesIndex;
  if (!reply.ok()) {
    // The dotted registry cannot hold a counter that is also the parent of the status counters.
    IncUserClientCounter("failed_document_count", name + ".transport");
    log::Errorf("Failed to update executable %s: %s", executable.ID.c_str(), reply.error().Message().c_str());
    return;
  }
  BodyCloser closer{reply.value().Body};
  if (reply.value().StatusCode > 299) {
    IncUserClientCounter("failed_document_count", name + "." + std::to_string(reply.value().StatusCode));
    printErrorResult(reply.value(), "updateSymbolizationTimes");
  }
  IncUserClientCounter("document_count", name);
}

bool ExecutablePass::Process(const Executable& executable) {
  TrovexClient& client = *client_;
  const char* id = executable.ID.c_str();
  log::Debugf("Processing Executable %s", id);
  auto privately = indexPrivateReturnPads(client, executable.ID);
  if (privately.error) {
    log::Errorf("Failed to process private return pads file %s: %s", id, privately.error.Message().c_str());
    return true;
  }
  if (privately.found) {
    log::Debugf("Successfully processed private executable %s", id);
    setSymbolizationDone(client, executable);
    return false;
  }
  if (symbols::Error err = indexPublicReturnPads(client, executable.ID)) {
    if (symbols::symbolization::IsNotFoundError(err)) {
      log::Debugf("Missing public return pads file for %s", id);
      setSymbolizationDone(client, executable);
    } else {
      log::Errorf("Failed to process public return pads file %s: %s", id, err.Message().c_str());
    }
    return true;
  }
  if (symbols::Error err = indexPublicRanges(client, executable.ID)) {
    if (symbols::symbolization::IsNotFoundError(err)) {
      log::Debugf("Missing public ranges file for %s", id);
      setSymbolizationDone(client, executable);
    } else {
      log::Errorf("Failed to process public ranges file %s: %s", id, err.Message().c_str());
    }
    return true;
  }
  log::Debugf("Successfully processed public executable %s", id);
  setSymbolizationDone(client, executable);
  return false;
}

std::chrono::nanoseconds ExecutablePass::operator()() {
  auto got = getExecutables(*client_);
  if (!got.ok()) {
    log::Errorf("Failed to get executables: %s", got.error().Message().c_str());
    return idle_;
  }
  if (got.value().entries.empty()) return got.value().wait ? idle_ : std::chrono::nanoseconds(0);
  for (const auto& entry : got.value().entries) {
    std::vector<std::string> failed;
    for (const auto& executable : entry.records) {
      if (Process(executable)) failed.push_back(executable.ID);
    }
    if (failed.empty()) continue;
    int64_t next = entry.retries < 0 ? 1 : entry.retries + 1;
    if (next < kExecutableRetryLimit) {
      enqueueFailedExecutables(*client_, failed, next);
    } else {
      log::Debugf("Failed Executables finally dropped: %zu", failed.size());
    }
  }
  return std::chrono::nanoseconds(0);
}

Stopper startProcessingExecutables(std::shared_ptr<trovex::Clock> clock, std::shared_ptr<TrovexClient> client,
                                   std::chrono::nanoseconds idle) {
  return runDelayed(std::move(clock), std::chrono::nanoseconds(0), ExecutablePass(std::move(client), idle));
}

}  // namespace symbolizer
