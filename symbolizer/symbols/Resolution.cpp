#include "Resolution.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>

#include <simdjson.h>

#include "Base64.h"
#include "Uleb128.h"

namespace symbols {
namespace {

namespace od = simdjson::ondemand;

Error JsonError(simdjson::error_code code) { return Error::New(simdjson::error_message(code)); }

struct SourceParser {
  SymbolsResponse& response;
  std::string& text;

  TextRef Keep(std::string_view s) {
    TextRef ref{uint32_t(text.size()), uint32_t(s.size())};
    text.append(s);
    return ref;
  }

  simdjson::error_code Source(od::object source, SymbolsDoc& doc) {
    for (auto field : source) {
      std::string_view key;
      if (auto e = field.unescaped_key().get(key)) return e;
      od::value value;
      if (auto e = field.value().get(value)) return e;
      TextRef* ref = nullptr;
      if (key == "Symbol.file.id") ref = &doc.fileID;
      else if (key == "Symbol.call.file.name") ref = &doc.callFileName;
      else if (key == "Symbol.file.name") ref = &doc.fileName;
      else if (key == "Symbol.function.name") ref = &doc.functionName;
      else if (key == "Symbol.linetable.offsets") ref = &doc.offsets;
      else if (key == "Symbol.linetable.lines") ref = &doc.lines;
      if (ref != nullptr) {
        std::string_view s;
        if (auto e = value.get_string().get(s)) return e;
        *ref = Keep(s);
        continue;
      }
      uint64_t* u64 = nullptr;
      uint32_t* u32 = nullptr;
      if (key == "Symbol.linetable.base") u64 = &doc.base;
      else if (key == "Symbol.linetable.length") u64 = &doc.length;
      else if (key == "Symbol.call.line") u32 = &doc.callLine;
      else if (key == "Symbol.depth") u32 = &doc.depth;
      if (u64 == nullptr && u32 == nullptr) continue;
      uint64_t n;
      if (auto e = value.get_uint64().get(n)) return e;
      if (u64 != nullptr) *u64 = n;
      else if (n > UINT32_MAX) return simdjson::NUMBER_OUT_OF_RANGE;
      else *u32 = uint32_t(n);
    }
    return simdjson::SUCCESS;
  }

  simdjson::error_code Hits(od::array hits) {
    for (auto hit : hits) {
      od::object object;
      if (auto e = hit.get_object().get(object)) return e;
      SymbolsDoc doc;
      for (auto field : object) {
        std::string_view key;
        if (auto e = field.unescaped_key().get(key)) return e;
        if (key != "_source") continue;
        od::object source;
        if (auto e = field.value().get_object().get(source)) return e;
        if (auto e = Source(source, doc)) return e;
      }
      response.docs.push_back(doc);
    }
    return simdjson::SUCCESS;
  }

  simdjson::error_code Top(od::document& document) {
    od::object top;
    if (auto e = document.get_object().get(top)) return e;
    for (auto field : top) {
      std::string_view key;
      if (auto e = field.unescaped_key().get(key)) return e;
      if (key == "took") {
        if (auto e = field.value().get_int64().get(response.took)) return e;
      } else if (key == "hits") {
        od::object outer;
        if (auto e = field.value().get_object().get(outer)) return e;
        for (auto inner : outer) {
          std::string_view k;
          if (auto e = inner.unescaped_key().get(k)) return e;
          if (k != "hits") continue;
          od::array hits;
          if (auto e = inner.value().get_array().get(hits)) return e;
          if (auto e = Hits(hits)) return e;
        }
      }
    }
    const char* rest;
    // Past the end only when nothing follows the object.
    return document.current_location().get(rest) == simdjson::OUT_OF_BOUNDS ? simdjson::SUCCESS
                                                                             : simdjson::TRAILING_CONTENT;
  }
};

// Decodes into reused storage; the errors carry arrayDecode's texts.
Error DecodeInto(std::string_view text, std::string& bytes, std::vector<uint64_t>& values) {
  std::string why;
  if (!DecodeBase64(text, bytes, &why)) {
    return Error::New("failed to decode array (base64): " + why);
  }
  Error err;
  uleb128::DecodeArrayInto(bytes, values, err);
  if (err) return Error::Flatten(err, "failed to decode array (uleb128): ");
  return {};
}

Result<uint32_t> LineIn(const SymbolsResponse& response, const SymbolsDoc& doc, uint64_t address,
                        std::string& bytes, std::vector<uint64_t>& offsets, std::vector<uint64_t>& lines) {
  if (auto err = DecodeInto(response.Text(doc.offsets), bytes, offsets)) {
    return Error::Flatten(err, "failed to decode offsets: ");
  }
  if (offsets.empty()) return Error::New("unexpected number of offsets 0");
  if (auto err = DecodeInto(response.Text(doc.lines), bytes, lines)) {
    return Error::Flatten(err, "failed to decode lines: ");
  }
  if (offsets.size() != lines.size()) {
    return Error::New("mismatching array sizes (" + std::to_string(offsets.size()) + " vs " +
                      std::to_string(lines.size()) + ")");
  }
  uint64_t at = doc.base;
  bool found = false;
  uint64_t line = 0;
  for (size_t i = 0; i < offsets.size(); ++i) {
    at += offsets[i];
    if (at > address) break;
    line = lines[i];
    found = true;
  }
  if (!found) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "failed to find line number for address %#" PRIx64, address);
    return Error::New(buf);
  }
  return uint32_t(line);
}

}  // namespace

Result<SymbolsResponse> SymbolsResponse::Parse(std::string_view json) {
  SymbolsResponse response;
  // Unescaped texts are never longer than the input, so one reservation holds them all.
  response.text_.reserve(json.size());
  simdjson::padded_string padded(json);
  od::parser parser;
  od::document document;
  if (auto e = parser.iterate(padded).get(document)) return JsonError(e);
  SourceParser p{response, response.text_};
  if (auto e = p.Top(document)) return JsonError(e);
  response.text_.shrink_to_fit();
  response.docs.shrink_to_fit();
  return response;
}

TextRef SymbolsResponseBuilder::Keep(std::string_view text) {
  TextRef ref{uint32_t(response_.text_.size()), uint32_t(text.size())};
  response_.text_.append(text);
  return ref;
}

void SymbolsResponseBuilder::Add(const Doc& d) {
  SymbolsDoc doc;
  doc.fileID = Keep(d.fileID);
  doc.callFileName = Keep(d.callFileName);
  doc.fileName = Keep(d.fileName);
  doc.functionName = Keep(d.functionName);
  doc.offsets = Keep(d.offsets);
  doc.lines = Keep(d.lines);
  doc.callLine = d.callLine;
  doc.depth = d.depth;
  doc.base = d.base;
  doc.length = d.length;
  response_.docs.push_back(doc);
}

SymbolsResponse SymbolsResponseBuilder::Finish() { return std::move(response_); }

RangeIndex RangeIndex::FromResponse(const SymbolsResponse& response) {
  RangeIndex index;
  index.response_ = &response;
  std::unordered_map<std::string_view, std::vector<intervaltree::IntervalTree::Node>> perFile;
  for (uint32_t i = 0; i < response.docs.size(); ++i) {
    const SymbolsDoc& doc = response.docs[i];
    uint64_t end = doc.base + doc.length;
    perFile[response.Text(doc.fileID)].push_back({doc.base, end, end, i, doc.depth});
  }
  for (auto& [file, nodes] : perFile) {
    index.trees_.emplace(file, intervaltree::IntervalTree::FromNodes(std::move(nodes)));
  }
  return index;
}

void RangeIndex::Matches(const FileID& file, uint64_t address, std::vector<uint32_t>& out) const {
  out.clear();
  uint8_t raw[16];
  file.Bytes(raw);
  char key[22];
  EncodeBase64To(key, raw, 16);
  auto it = trees_.find(std::string_view(key, sizeof key));
  if (it == trees_.end()) return;
  // Matches are few: gather (depth, index) pairs and sort them without touching the documents.
  thread_local std::vector<uint64_t> keyed;
  keyed.clear();
  it->second.ForEachMatch(address, [&](const intervaltree::IntervalTree::Node& node) {
    keyed.push_back(uint64_t(node.tag) << 32 | node.value);
  });
  std::sort(keyed.begin(), keyed.end(), [](uint64_t a, uint64_t b) { return (a >> 32) < (b >> 32); });
  for (uint64_t k : keyed) out.push_back(uint32_t(k));
}

size_t RangeIndex::MemoryBytes() const {
  size_t bytes = trees_.bucket_count() * sizeof(void*);
  for (const auto& [file, tree] : trees_) bytes += sizeof(file) + sizeof(tree) + 2 * sizeof(void*) + tree.MemoryBytes();
  return bytes;
}

RangeIndex makeIntervalTreeFromResponse(const SymbolsResponse& response) { return RangeIndex::FromResponse(response); }

std::vector<const SymbolsDoc*> getMatchesFromIntervalTree(const RangeIndex& index, const SymbolsResponse& response,
                                                          const FrameID& frame) {
  std::vector<uint32_t> found;
  index.Matches(frame.fileID, frame.addressOrLineno, found);
  std::vector<const SymbolsDoc*> out;
  out.reserve(found.size());
  for (uint32_t i : found) out.push_back(&response.docs[i]);
  return out;
}

Result<std::vector<uint64_t>> arrayDecode(std::string_view text) {
  std::string bytes;
  std::vector<uint64_t> values;
  if (auto err = DecodeInto(text, bytes, values)) return err;
  return values;
}

Result<uint32_t> extractLineNumber(const SymbolsResponse& response, const SymbolsDoc& doc, uint64_t address) {
  std::string bytes;
  std::vector<uint64_t> offsets, lines;
  return LineIn(response, doc, address, bytes, offsets, lines);
}

void FrameResolver::Resolve(const FrameID& frame, Chain& out) {
  out.fileName.clear();
  out.functionName.clear();
  out.lineNumber.clear();
  index_.Matches(frame.fileID, frame.addressOrLineno, matches_);
  const size_t m = matches_.size();
  for (size_t j = 0; j < m; ++j) {
    const SymbolsDoc& doc = response_.docs[matches_[j]];
    out.functionName.push_back(response_.Text(doc.functionName));
    if (j + 1 < m) {
      const SymbolsDoc& next = response_.docs[matches_[j + 1]];
      out.fileName.push_back(response_.Text(next.callFileName));
      out.lineNumber.push_back(next.callLine);
    } else {
      out.fileName.push_back(response_.Text(doc.fileName));
      auto line = LineIn(response_, doc, frame.addressOrLineno, decoded_, offsets_, lines_);
      out.lineNumber.push_back(line.ok() ? *line : 0);
    }
  }
}

StackFrame FrameResolver::Resolve(const FrameID& frame) {
  Resolve(frame, chain_);
  StackFrame result;
  result.KdsVersion = std::string(kKdsVersion);
  result.FileName.assign(chain_.fileName.begin(), chain_.fileName.end());
  result.FunctionName.assign(chain_.functionName.begin(), chain_.functionName.end());
  result.LineNumber = chain_.lineNumber;
  return result;
}

}  // namespace symbols
