#pragma once

#include <memory>
#include <string>

#include "Ast_Query.h"
#include "StatusCode.h"

namespace RulqTest {

// One ParseQuery call: the status, the tree as AstText on success, and every debug line.
struct ParseOutcome {
  StatusCode status;
  std::shared_ptr<RulqLib::Ast::Query> query;
  std::string tree;
  std::string log;
};

ParseOutcome Parse(const std::string& text);

// The refusal text that ParseQuery logs: "Error at line:L,column:C\n" message "\n" line.
std::string Refusal(size_t line, size_t column, const std::string& message,
                    const std::string& sourceLine);

}  // namespace RulqTest
