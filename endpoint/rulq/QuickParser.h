#pragma once

#include <memory>
#include <string>
#include <vector>

#include "Ast_Query.h"
#include "QuickLexer.h"

namespace RulqLib::Parser {

// Parses the common shapes of a query straight from its tokens into the syntax tree that the
// generated parser and its tree builder make of them. Returns false, with `out` untouched, for
// anything else: syntax errors, refused constructs, joins, pipes, texts near the nesting or depth
// limits; the caller then parses with the generated parser, which accepts or reports as it
// always has. The tokens are QuickLex's.
bool QuickParse(const std::shared_ptr<const std::string>& text,
                const std::vector<LexedToken>& tokens, std::shared_ptr<Ast::Query>& out);

}  // namespace RulqLib::Parser
