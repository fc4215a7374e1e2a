#include "Ast_Node.h"

#include <algorithm>

#include "Log.h"

namespace RulqLib::Ast {

namespace {

// Positions count decoded characters; the shared text holds UTF-8 bytes.
size_t ByteOffset(const std::string& text, size_t characters) {
  size_t seen = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (seen == characters) return i;
    ++seen;
  }
  return text.size();
}

}  // namespace

std::string Node::FormatError(const SourceInfo& source, const std::string& message) {
  std::string out = "Error at line:" + std::to_string(source.startLine + 1) +
                    ",column:" + std::to_string(source.startColumn + 1) + "\n" + message + "\n";
  if (!source.source) {
    NV_TRACE_CLEANUP(StatusCode::UnexpectedFailure);
    return out;
  }
  const std::string& text = *source.source;
  if (text.empty()) return out;
  const size_t start = ByteOffset(text, source.startOffset);
  const size_t stop = ByteOffset(text, source.stopOffset);
  const size_t newlineBefore = text.rfind('\n', std::min(start, text.size() - 1));
  const size_t begin = newlineBefore == std::string::npos ? 0 : newlineBefore + 1;
  size_t end = text.find('\n', stop);
  if (end == std::string::npos) end = text.size();
  if (end > begin) out.append(text, begin, end - begin);
  return out;
}

}  // namespace RulqLib::Ast
