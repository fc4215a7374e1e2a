#include "LeafFrames.h"

#include <arpa/inet.h>

#include "Log.h"
#include "Resolution.h"

namespace symbolizer {

void stateFailed(Service& symbolizer, const std::string& message) {
  if (symbolizer.nvaCon) symbolizer.nvaCon->StateFailed(message);
  log::Errorf("%s", message.c_str());
}

void stateDegraded(Service& symbolizer, const std::string& message) {
  if (symbolizer.nvaCon) symbolizer.nvaCon->StateDegraded(message);
  log::Errorf("%s", message.c_str());
}

trovex::Result<LeafFrames> getLeafFrames(TrovexClient& client) {
  LeafFrames out;
  auto taken = dequeueLeafFrames(client);
  if (!taken.ok()) {
    return trovex::Error::Wrap(taken.error(), "failed to get leaf frames");
  }
  if (taken.value().empty()) {
    out.wait = true;
    return out;
  }
  for (const auto& entry : taken.value()) {
    withRetries<symbols::FrameID> parsed{entry.retries, {}};
    for (const auto& text : entry.records) {
      auto frame = symbols::NewFrameIDFromString(text);
      if (!frame.ok()) {
        log::Errorf("Failed to read leaf frame %s: %s", text.c_str(), frame.error().Message().c_str());
        continue;
      }
      parsed.records.push_back(frame.value());
    }
    out.entries.push_back(std::move(parsed));
  }
  return out;
}

std::string rangeQueryBody(const std::vector<symbols::FrameID>& frames) {
  std::string body;
  body.reserve(42 * frames.size() + 67);
  body += R"({"query":{"bool":{"filter":[{"terms":{"Symbol.exec.pcrange":[)";
  for (size_t i = 0; i < frames.size(); ++i) {
    unsigned char bytes[16];
    for (int b = 0; b < 8; ++b) {
      bytes[b] = static_cast<unsigned char>(frames[i].fileID.hi >> (56 - 8 * b));
      bytes[8 + b] = static_cast<unsigned char>(frames[i].addressOrLineno >> (56 - 8 * b));
    }
    char text[INET6_ADDRSTRLEN];
    inet_ntop(AF_INET6, bytes, text, sizeof text);
    if (i) body += ',';
    body += '"';
    body += text;
    body += '"';
  }
  body += "]}}]}}}";
  return body;
}

namespace {
trovex::Result<std::optional<symbols::SymbolsResponse>> querySymbolsFromRangeIndex(
    TrovexClient& client, const std::vector<symbols::FrameID>& frames) {
  auto& search = client.client->Search;
  auto reply = search(search.WithContext(client.ctx),
                      search.WithIndex({"profiling-symbols-global", "profiling-symbols-private"}), search.WithSize(10000),
                      search.WithTrackTotalHits(false), search.WithBody(trovex::MakeBody(rangeQueryBody(frames))));
  if (!reply.ok()) return trovex::Error::Wrap(reply.error(), "failed to search");
  auto& response = reply.value();
  struct Closer {
    std::shared_ptr<trovex::Body> body;
    ~Closer() {
      if (body) body->Close();
    }
  } closer{response.Body};
  if (response.StatusCode > 299) {
    printErrorResult(response, "querySymbolsFromRangeIndex");
    return std::optional<symbols::SymbolsResponse>{};
  }
  std::string text;
  if (response.Body) {
    auto all = trovex::ReadAll(*response.Body);
    if (!all.ok()) return trovex::Error::Wrap(all.error(), "failed to parse the response body");
    text = std::move(all.value());
  }
  auto parsed = symbols::SymbolsResponse::Parse(text);
  if (!parsed.ok()) return trovex::Error::New("failed to parse the response body: " + parsed.error().Message());
  log::Debugf("Searching for ranges took %lldms [%d]", static_cast<long long>(parsed.value().took), response.StatusCode);
  return std::optional<symbols::SymbolsResponse>{std::move(parsed.value())};
}
}  // namespace

trovex::Result<std::vector<symbols::StackFrame>> getSymbolsFromRangeIndex(TrovexClient& client,
                                                                         const std::vector<symbols::FrameID>& frames) {
  auto reply = querySymbolsFromRangeIndex(client, frames);
  if (!reply.ok()) return reply.error();
  if (!reply.value()) return std::vector<symbols::StackFrame>{};
  const auto& response = *reply.value();
  auto index = symbols::makeIntervalTreeFromResponse(response);
  if (index.empty()) return std::vector<symbols::StackFrame>{};
  symbols::FrameResolver resolver(index, response);
  std::vector<symbols::StackFrame> out;
  out.reserve(frames.size());
  for (const auto& frame : frames) out.push_back(resolver.Resolve(frame));
  return out;
}

trovex::Error writeSymbolsForLeafFrames(TrovexClient& client, const std::vector<symbols::FrameID>& frames,
                                        const std::vector<symbols::StackFrame>& stackFrames,
                                        std::vector<size_t>& refused) {
  for (size_t i = 0; i < frames.size() && i < stackFrames.size(); ++i) {
    if (stackFrames[i].FileName.empty()) continue;
    trovex::tvqutil::BulkIndexerItem item;
    item.Index = kStackFramesIndex;
    item.Action = "create";
    item.DocumentID = frames[i].String();
    item.Document = stackFrames[i].MarshalJSON();
    if (trovex::Error err = client.bulkIndexer->Add(client.ctx, item)) {
      log::ErrorfWith({{"method", "writeSymbolsForLeafFrames"}, {"index", kStackFramesIndex}}, "BulkIndexer: %s",
                      err.Message().c_str());
      if (err.Is(trovex::ErrorKind::Canceled) || err.Is(trovex::ErrorKind::DeadlineExceeded)) return err;
      refused.push_back(i);
    }
  }
  return {};
}

std::chrono::nanoseconds LeafFramePass::operator()() {
  auto got = getLeafFrames(*client_);
  if (!got.ok()) {
    if (!degraded_->exchange(true)) stateDegraded(*symbolizer_, "Failed to get leaf frames: " + got.error().Message());
    return idle_;
  }
  if (degraded_->exchange(false) && symbolizer_->nvaCon) {
    symbolizer_->nvaCon->StateHealthy("Symbolization service is running");
  }
  if (got.value().entries.empty()) return got.value().wait ? idle_ : std::chrono::nanoseconds(0);
  for (const auto& entry : got.value().entries) {
    int64_t next = entry.retries + 1;
    bool retry = next < 4;
    const auto& frames = entry.records;
    auto symbols = getSymbolsFromRangeIndex(*client_, frames);
    if (!symbols.ok()) {
      stateDegraded(*symbolizer_, "Failed to get symbols: " + symbols.error().Message());
      if (retry) enqueueLeafFrames(*client_, frames, next);
      continue;
    }
    if (symbols.value().empty()) {
      log::Debugf("No matches");
      if (retry) enqueueLeafFrames(*client_, frames, next);
      continue;
    }
    std::vector<size_t> refused;
    if (trovex::Error err = writeSymbolsForLeafFrames(*client_, frames, symbols.value(), refused)) {
      stateDegraded(*symbolizer_, "Failed to write symbols: " + err.Message());
      if (retry) enqueueLeafFrames(*client_, frames, next);
      continue;
    }
    if (retry) {
      // Frames that matched nothing, and those whose document was refused, go back in order.
      std::vector<symbols::FrameID> again;
      size_t r = 0;
      for (size_t i = 0; i < frames.size(); ++i) {
        bool wasRefused = r < refused.size() && refused[r] == i;
        if (wasRefused) ++r;
        if (wasRefused || symbols.value()[i].FileName.empty()) again.push_back(frames[i]);
      }
      enqueueLeafFrames(*client_, again, next);
    }
    if (symbolizer_->nvaCon) symbolizer_->nvaCon->StateHealthy("Symbolization service is running");
  }
  return std::chrono::nanoseconds(0);
}

Stopper startProcessingLeafFrames(std::shared_ptr<trovex::Clock> clock, std::shared_ptr<TrovexClient> client,
                                  std::shared_ptr<Service> symbolizer, std::chrono::nanoseconds idle) {
  LeafFramePass pass(std::move(client), std::move(symbolizer), idle);
  return runDelayed(std::move(clock), std::chrono::nanoseconds(0), pass);
}

}  // namespace symbolizer
