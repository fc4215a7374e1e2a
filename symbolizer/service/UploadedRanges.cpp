#include "UploadedRanges.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "Base64.h"
#include "Executables.h"
#include "Log.h"
#include "MemoryLimit.h"
#include "RangeDocument.h"
#include "TrovexClient.h"

namespace symbolizer {

namespace {

using json = nlohmann::json;
using Span = UploadedRanges::Span;

// An uploaded range that covers more than any function would be found for addresses of others.
constexpr uint64_t kMaxUploadedRange = uint64_t{1} << 30;
constexpr int kStoredPage = 1000;

bool Before(const Span& a, const Span& b) { return a.depth != b.depth ? a.depth < b.depth : a.begin < b.begin; }

std::string Hex(uint64_t v) { return log::Sprintf("%#llx", static_cast<unsigned long long>(v)); }

}  // namespace

// A stored span also has its entry in reach_.
constexpr uint64_t kStoredBytes = UploadedRanges::kSpanBytes + sizeof(uint64_t);

bool UploadedRanges::Grow(std::vector<Span>& spans, uint64_t bytesEach) {
  if (spans.size() < spans.capacity()) return true;
  const uint64_t held = stored_.capacity() * kStoredBytes + uploaded_.capacity() * kSpanBytes;
  const uint64_t room = budget_ > held ? (budget_ - held) / bytesEach : 0;
  const uint64_t more = std::min<uint64_t>(std::max<size_t>(1024, spans.capacity()), room);
  if (more == 0) {
    tooLarge_ = true;
    return false;
  }
  spans.reserve(spans.capacity() + more);
  return true;
}

symbols::Error UploadedRanges::AddStored(uint64_t begin, uint64_t end, uint32_t depth, bool privateIndex) {
  if (!Grow(stored_, kStoredBytes)) {
    return symbols::Error::New("the ranges stored for the file need more than the upload's share of the memory limit (" +
                               memorylimit::FormatSize(budget_) + ")");
  }
  stored_.push_back({begin, end, depth, privateIndex});
  prepared_ = false;
  return {};
}

void UploadedRanges::Prepare() {
  if (!std::is_sorted(stored_.begin(), stored_.end(), Before)) std::sort(stored_.begin(), stored_.end(), Before);
  reach_.resize(stored_.size());
  for (size_t i = 0; i < stored_.size(); ++i) {
    const bool sameDepth = i > 0 && stored_[i - 1].depth == stored_[i].depth;
    reach_[i] = sameDepth ? std::max(reach_[i - 1], stored_[i].end) : stored_[i].end;
  }
  prepared_ = true;
}

symbols::Error UploadedRanges::Add(uint64_t base, uint64_t length, uint32_t depth) {
  if (length > kMaxUploadedRange || base + length < base) {
    return symbols::Error::New(log::Sprintf("range at %#llx of %llu bytes is larger than any function",
                                            static_cast<unsigned long long>(base), static_cast<unsigned long long>(length)));
  }
  if (!prepared_) Prepare();
  const uint64_t end = base + length;
  // The same start and depth in the private index is the same document: "create" leaves the
  // stored one as it is.
  bool existing = false;
  size_t i = size_t(std::lower_bound(stored_.begin(), stored_.end(), Span{std::max(end, base + 1), 0, depth, false}, Before) -
                    stored_.begin());
  while (i > 0) {
    const Span& s = stored_[--i];
    if (s.depth != depth) break;
    if (s.stored && s.begin == base) {
      existing = true;
      continue;
    }
    if (reach_[i] <= base) break;  // nothing of the depth from here back reaches the range
    if (s.end <= base || s.begin == s.end || length == 0) continue;
    return symbols::Error::New("range at " + Hex(base) + " overlaps the stored range at " + Hex(s.begin) +
                               " at inline depth " + std::to_string(depth));
  }
  if (!Grow(uploaded_, kSpanBytes)) {
    return symbols::Error::New("the upload holds more than " + std::to_string(uploaded_.size()) +
                               " ranges, the most that its share of the memory limit (" +
                               memorylimit::FormatSize(budget_) + ") allows");
  }
  uploaded_.push_back({base, end, depth, existing});
  return {};
}

symbols::Error UploadedRanges::CheckNoOverlap() {
  std::sort(uploaded_.begin(), uploaded_.end(), Before);
  const Span* reach = nullptr;  // the range of the depth that ends last so far
  for (const Span& s : uploaded_) {
    if (s.begin == s.end) continue;
    if (reach && reach->depth == s.depth && s.begin < reach->end) {
      return symbols::Error::New(log::Sprintf("ranges at %#llx and %#llx overlap at inline depth %u",
                                              static_cast<unsigned long long>(reach->begin),
                                              static_cast<unsigned long long>(s.begin), s.depth));
    }
    if (!reach || reach->depth != s.depth || s.end > reach->end) reach = &s;
  }
  return {};
}

void UploadedRanges::ForEachWritten(const std::function<void(uint64_t, uint32_t)>& f) const {
  for (const Span& s : uploaded_) {
    if (!s.stored) f(s.begin, s.depth);
  }
}

symbols::Error LoadStoredRanges(TrovexClient& client, const symbols::FileID& file, UploadedRanges& ranges) {
  const std::string id = file.Base64();
  for (const char* index : {kPrivateSymbolsIndex, kGlobalSymbolsIndex}) {
    json after;
    for (;;) {
      json body = {{"size", kStoredPage},
                   {"_source", {"Symbol.linetable.base", "Symbol.linetable.length", "Symbol.depth"}},
                   {"query", {{"bool", {{"filter", json::array({{{"term", {{"Symbol.file.id", id}}}}})}}}}},
                   {"sort", json::array({{{"Symbol.linetable.base", "asc"}},
                                         {{"Symbol.depth", {{"order", "asc"}, {"missing", 0}}}}})}};
      if (!after.is_null()) body["search_after"] = after;
      auto& search = client.client->Search;
      auto reply = search(search.WithContext(client.ctx), search.WithIndex({index}), search.WithTrackTotalHits(false),
                          search.WithBody(trovex::MakeBody(body.dump())));
      if (!reply.ok()) return symbols::Error::New("searching the stored ranges: " + reply.error().Message());
      auto& response = reply.value();
      std::string text;
      if (response.Body) {
        auto all = trovex::ReadAll(*response.Body);
        response.Body->Close();
        if (!all.ok()) return symbols::Error::New("searching the stored ranges: " + all.error().Message());
        text = std::move(all.value());
      }
      if (response.StatusCode == 404) break;
      if (response.StatusCode > 299) {
        return symbols::Error::New("searching the stored ranges: [" + std::to_string(response.StatusCode) + "] " + text);
      }
      json parsed = json::parse(text, nullptr, false);
      const json* hits = nullptr;
      if (parsed.is_object() && parsed.contains("hits") && parsed["hits"].is_object()) hits = &parsed["hits"]["hits"];
      if (!hits || !hits->is_array()) return symbols::Error::New("searching the stored ranges: invalid search reply");
      for (const auto& hit : *hits) {
        const json source = hit.value("_source", json::object());
        const uint64_t base = source.value("Symbol.linetable.base", uint64_t{0});
        const uint64_t length = source.value("Symbol.linetable.length", uint64_t{0});
        const uint32_t depth = source.value("Symbol.depth", uint32_t{0});
        if (symbols::Error err = ranges.AddStored(base, base + length, depth, index == kPrivateSymbolsIndex)) return err;
      }
      if (hits->size() < size_t(kStoredPage) || !hits->back().contains("sort")) break;
      after = hits->back()["sort"];
    }
  }
  return {};
}

uint64_t UndoUploadedRanges(TrovexClient& client, const symbols::FileID& file, const UploadedRanges& ranges,
                            const std::function<void(uint64_t)>& progress) {
  constexpr size_t kBatch = 1000;
  std::vector<std::pair<std::string, std::string>> batch;
  batch.reserve(kBatch);
  std::string raw;
  uint64_t failed = 0;
  auto flush = [&] {
    const uint64_t left = deleteDocuments(client, batch);
    failed += left;
    if (progress) progress(batch.size() - left);
    batch.clear();
  };
  ranges.ForEachWritten([&](uint64_t start, uint32_t depth) {
    raw.clear();
    symbols::AppendEncodeSymbolID(raw, file, start, depth);
    std::string id;
    symbols::AppendBase64(id, reinterpret_cast<const uint8_t*>(raw.data()), raw.size());
    batch.emplace_back(kPrivateSymbolsIndex, std::move(id));
    if (batch.size() == kBatch) flush();
  });
  if (!batch.empty()) flush();
  return failed;
}

}  // namespace symbolizer
