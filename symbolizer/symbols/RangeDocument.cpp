#include "RangeDocument.h"

#include <cstdio>

#include "Base64.h"
#include "StackFrame.h"
#include "Symbfile.h"
#include "Uleb128.h"

namespace symbols {

std::string IPv6Text(const uint8_t bytes[16]) {
  uint16_t groups[8];
  for (int i = 0; i < 8; ++i) groups[i] = uint16_t(bytes[2 * i] << 8 | bytes[2 * i + 1]);
  int bestStart = -1, bestLen = 0;
  for (int i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && groups[j] == 0) ++j;
    if (j - i > bestLen && j - i >= 2) {
      bestStart = i;
      bestLen = j - i;
    }
    i = j;
  }
  std::string out;
  char buf[8];
  for (int i = 0; i < 8; ++i) {
    if (i == bestStart) {
      out += "::";
      i += bestLen - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out.push_back(':');
    std::snprintf(buf, sizeof buf, "%x", groups[i]);
    out += buf;
  }
  return out;
}

PCRange MakePCRange(uint64_t fileHi, uint64_t start, uint64_t end) {
  uint8_t raw[16];
  FileID{fileHi, start}.Bytes(raw);
  PCRange r;
  r.gte = IPv6Text(raw);
  FileID{fileHi, end}.Bytes(raw);
  r.lt = IPv6Text(raw);
  return r;
}

std::string& AppendEncodeSymbolID(std::string& buffer, const FileID& file, uint64_t start, uint32_t depth) {
  uint8_t raw[16];
  file.Bytes(raw);
  buffer.append(reinterpret_cast<const char*>(raw), sizeof raw);
  uleb128::Encode(buffer, start);
  uleb128::Encode(buffer, depth);
  return buffer;
}

std::string SymbolDocumentID(const FileID& file, uint64_t start, uint32_t depth) {
  std::string raw;
  raw.reserve(31);
  AppendEncodeSymbolID(raw, file, start, depth);
  return Base64(raw);
}

std::string ExecRange::MarshalJSON() const {
  std::string out;
  out.reserve(512);
  AppendJSON(out);
  return out;
}

void ExecRange::AppendJSON(std::string& out) const {
  auto text = [&](std::string_view key, std::string_view value) {
    out += ",\"";
    out += key;
    out += "\":";
    AppendQuotedString(out, value);
  };
  auto number = [&](std::string_view key, uint64_t value) {
    out += ",\"";
    out += key;
    out += "\":";
    AppendDecimal(out, value);
  };
  out += "{\"kds.version\":\"";
  out += kKdsVersion;
  out += "\"";
  text("Symbol.file.id", fileID);
  if (!fileName.empty()) text("Symbol.file.name", fileName);
  if (!functionName.empty()) text("Symbol.function.name", functionName);
  if (!callFileName.empty()) text("Symbol.call.file.name", callFileName);
  if (callLine != 0) number("Symbol.call.line", callLine);
  if (depth != 0) number("Symbol.depth", depth);
  number("Symbol.linetable.base", base);
  number("Symbol.linetable.length", length);
  text("Symbol.linetable.offsets", offsets);
  text("Symbol.linetable.lines", lines);
  out += ",\"Symbol.exec.pcrange\":{\"gte\":\"";
  out += pcRange.gte;
  out += "\",\"lt\":\"";
  out += pcRange.lt;
  out += "\"}}";
}

void FillExecRange(ExecRange& doc, const FileID& file, const symbfile::Range& range, std::string& offsetsBuf,
                   std::string& linesBuf) {
  doc.fileID = file.Base64();
  doc.fileName = range.FileName();
  doc.functionName = range.FunctionName();
  doc.callFileName = range.CallFileName();
  doc.callLine = range.CallLine();
  doc.depth = range.Depth();
  doc.base = range.Base();
  doc.length = range.Length();
  doc.offsets = uleb128::EncodeArrayBase64(offsetsBuf, range.Offsets().data(), size_t(range.Offsets().size()));
  doc.lines = uleb128::EncodeArrayBase64(linesBuf, range.LineNumbers().data(), size_t(range.LineNumbers().size()));
  doc.pcRange = MakePCRange(file.hi, doc.base, doc.base + doc.length);
}

}  // namespace symbols
