#pragma once

#include <cstddef>
#include <memory>
#include <string>

namespace RulqLib {

// Where a syntax-tree node or a parse error sits in the query text. Lines are 0-based; columns
// and offsets count characters (code points) of the text as the lexer decoded it, and the stop
// position is that of the last character, inclusive. The text is shared by every position taken
// from it, so it lives as long as the last node that quotes it.
struct SourceInfo {
  size_t startLine = 0;
  size_t startColumn = 0;
  size_t startOffset = 0;
  size_t stopLine = 0;
  size_t stopColumn = 0;
  size_t stopOffset = 0;
  std::shared_ptr<const std::string> source;
};

namespace Ast {
using SourceInfo = RulqLib::SourceInfo;
}  // namespace Ast

}  // namespace RulqLib
