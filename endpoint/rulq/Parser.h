#pragma once

#include <cstddef>
#include <memory>

#include "Ast_Query.h"
#include "StatusCode.h"

namespace RulqLib::Parser {

// Rule text comes from outside; these bound what reaches the recursive stages.
constexpr size_t kMaxQueryBytes = 256 * 1024;
// Open brackets, parentheses and prefix operators (not, unary minus and plus) around any point.
constexpr size_t kMaxNestingLevels = 256;
constexpr size_t kMaxParseTreeDepth = 1024;
constexpr size_t kMaxSequenceEntries = 256;
constexpr uint64_t kMaxRuns = 100;
// Each term of a sequence gets its own copy of the keys after "sequence by": a short text must
// not build a huge tree (characters of those keys times the terms).
constexpr size_t kMaxRepeatedKeyCharacters = 64 * 1024;

// The query text of one rule, NUL-terminated UTF-8, as an event filter or a sequence. Any
// failure gives FailedToParseRulqSource with query untouched; the positioned reason goes to the
// debug log only.
StatusCode ParseQuery(const char* text, std::shared_ptr<Ast::Query>& query);

}  // namespace RulqLib::Parser
