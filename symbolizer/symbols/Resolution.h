#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "Error.h"
#include "Identifiers.h"
#include "IntervalTree.h"
#include "StackFrame.h"

namespace symbols {

// A text of a reply: a slice of the reply's one string buffer.
struct TextRef {
  uint32_t offset = 0;
  uint32_t length = 0;
};

// The "_source" of one range document hit.
struct SymbolsDoc {
  TextRef fileID;  // "Symbol.file.id"
  TextRef callFileName;
  TextRef fileName;
  TextRef functionName;
  TextRef offsets;
  TextRef lines;
  uint32_t callLine = 0;
  uint32_t depth = 0;
  uint64_t base = 0;
  uint64_t length = 0;
};

// A search reply: every hit's document in one array, every text in one buffer.
class SymbolsResponse {
 public:
  // Fields other than the ones of SymbolsDoc are skipped.
  static Result<SymbolsResponse> Parse(std::string_view json);

  int64_t took = 0;
  std::vector<SymbolsDoc> docs;

  std::string_view Text(TextRef ref) const { return std::string_view(text_).substr(ref.offset, ref.length); }
  size_t MemoryBytes() const { return docs.capacity() * sizeof(SymbolsDoc) + text_.capacity(); }

 private:
  friend class SymbolsResponseBuilder;
  std::string text_;
};

// Adds documents one by one, for callers that hold them already.
class SymbolsResponseBuilder {
 public:
  struct Doc {
    std::string_view fileID, callFileName, fileName, functionName, offsets, lines;
    uint32_t callLine = 0, depth = 0;
    uint64_t base = 0, length = 0;
  };
  void Add(const Doc& doc);
  SymbolsResponse Finish();

 private:
  TextRef Keep(std::string_view text);
  SymbolsResponse response_;
};

// Interval trees over a reply's documents, one per executable: a frame only ever matches the
// ranges of its own file.
class RangeIndex {
 public:
  static RangeIndex FromResponse(const SymbolsResponse& response);

  bool empty() const { return trees_.empty(); }
  // Indices of the documents containing the address, by depth, outermost first.
  void Matches(const FileID& file, uint64_t address, std::vector<uint32_t>& out) const;
  size_t MemoryBytes() const;

 private:
  const SymbolsResponse* response_ = nullptr;
  std::unordered_map<std::string_view, intervaltree::IntervalTree> trees_;
};

// The reply's range documents, one tree per executable.
RangeIndex makeIntervalTreeFromResponse(const SymbolsResponse& response);
// The documents containing the frame's address, by "Symbol.depth", outermost first.
std::vector<const SymbolsDoc*> getMatchesFromIntervalTree(const RangeIndex& index, const SymbolsResponse& response,
                                                          const FrameID& frame);

// Base64url text of back-to-back ULEB128 numbers.
Result<std::vector<uint64_t>> arrayDecode(std::string_view text);
// The line of the line-table entry with the greatest start not above the address.
Result<uint32_t> extractLineNumber(const SymbolsResponse& response, const SymbolsDoc& doc, uint64_t address);

// Resolves frames against one reply with reused scratch space.
class FrameResolver {
 public:
  explicit FrameResolver(const RangeIndex& index, const SymbolsResponse& response)
      : index_(index), response_(response) {}

  // The chain as views into the reply; empty lists when nothing matched.
  struct Chain {
    std::vector<std::string_view> fileName;
    std::vector<std::string_view> functionName;
    std::vector<uint32_t> lineNumber;
  };
  void Resolve(const FrameID& frame, Chain& out);
  StackFrame Resolve(const FrameID& frame);

 private:
  const RangeIndex& index_;
  const SymbolsResponse& response_;
  std::vector<uint32_t> matches_;
  std::string decoded_;
  std::vector<uint64_t> offsets_;
  std::vector<uint64_t> lines_;
  Chain chain_;
};

}  // namespace symbols
