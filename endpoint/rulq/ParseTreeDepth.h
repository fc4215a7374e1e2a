#pragma once

// Parser sources only: this header brings in the ANTLR runtime.

#include <cstddef>

#include "antlr4-runtime.h"

namespace RulqLib::Parser {

// The first node found deeper than limit (the root is at depth 1), or null; walked without
// recursion, since the tree may be as deep as the parser let it grow.
antlr4::tree::ParseTree* FindBeyondDepth(antlr4::tree::ParseTree* root, size_t limit);

}  // namespace RulqLib::Parser
