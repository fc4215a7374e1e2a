#include "support/ParseOutcome.h"

#include "Parser.h"
#include "support/AstText.h"
#include "support/DebugLog.h"

namespace RulqTest {

ParseOutcome Parse(const std::string& text) {
  DebugLog log;
  ParseOutcome out;
  out.status = RulqLib::Parser::ParseQuery(text.c_str(), out.query);
  if (out.query) out.tree = AstText(out.query.get());
  for (const std::string& line : log.Lines()) {
    if (!out.log.empty()) out.log += "\n";
    out.log += line;
  }
  return out;
}

std::string Refusal(size_t line, size_t column, const std::string& message,
                    const std::string& sourceLine) {
  return "Error at line:" + std::to_string(line) + ",column:" + std::to_string(column) + "\n" +
         message + "\n" + sourceLine;
}

}  // namespace RulqTest
