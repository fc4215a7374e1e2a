#pragma once

#include <memory>

#include "Ast_Query.h"
#include "StatusCode.h"

namespace RulqLib::Parser {

// ParseQuery without its direct road, for setting the two side by side.
StatusCode ParseQueryGenerated(const char* text, std::shared_ptr<Ast::Query>& query);

}  // namespace RulqLib::Parser
