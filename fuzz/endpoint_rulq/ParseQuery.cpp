#include <cstddef>
#include <cstdint>
#include <memory>
#include <cstring>
#include <string>

#include "Ast_Node.h"
#include "Parser.h"

// Whatever the text, the parser answers with success and a tree, or with its one refusal
// status and the output untouched; a tree prints and equals
// itself (no literal can hold NaN).
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  text.resize(strnlen(text.c_str(), text.size()));
  std::shared_ptr<RulqLib::Ast::Query> query;
  const StatusCode status = RulqLib::Parser::ParseQuery(text.c_str(), query);
  if (status != 0) {
    if (status != StatusCode::FailedToParseRulqSource || query) __builtin_trap();
    return 0;
  }
  if (!query || !query->source.source || *query->source.source != text) __builtin_trap();
  const std::string printed = RulqLib::Ast::PrintTree(*query);
  if (printed.empty()) __builtin_trap();
  if (!RulqLib::Ast::NodesEqual(query.get(), query.get())) __builtin_trap();
  return 0;
}
