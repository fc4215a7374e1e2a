#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "Identifiers.h"

namespace symbols {

namespace symbfile {
class Range;
}

// RFC 5952 text of a 16-byte address: lowercase, no leading zeros, the longest zero run as "::".
std::string IPv6Text(const uint8_t bytes[16]);

// The IP range a range document occupies: the file's hi word, then the address.
struct PCRange {
  std::string gte;
  std::string lt;
};
PCRange MakePCRange(uint64_t fileHi, uint64_t start, uint64_t end);

// Identifier bytes, start and depth in ULEB128 (at most 31 bytes), appended to buffer.
std::string& AppendEncodeSymbolID(std::string& buffer, const FileID& file, uint64_t start, uint32_t depth);
// The same in base64url without padding: a range document's id.
std::string SymbolDocumentID(const FileID& file, uint64_t start, uint32_t depth);

// A range document as written to the symbol indices.
struct ExecRange {
  std::string fileID;  // base64url
  std::string_view fileName;
  std::string_view functionName;
  std::string_view callFileName;
  uint32_t callLine = 0;
  uint32_t depth = 0;
  uint64_t base = 0;
  uint64_t length = 0;
  std::string_view offsets;  // ULEB128 base64url
  std::string_view lines;
  PCRange pcRange;

  std::string MarshalJSON() const;
  // The same JSON appended to a buffer the caller reuses.
  void AppendJSON(std::string& out) const;
};

// Fills doc from a symbol file range; the line-table texts go into the two reused buffers.
void FillExecRange(ExecRange& doc, const FileID& file, const symbfile::Range& range, std::string& offsetsBuf,
                   std::string& linesBuf);

}  // namespace symbols
