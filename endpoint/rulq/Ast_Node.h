#pragma once

#include <string>

#include "SourceInfo.h"

namespace RulqLib::Ast {

class Node {
 public:
  // "Error at line:L,column:C", the message and the query lines the position spans, for debug
  // log lines only.
  static std::string FormatError(const SourceInfo& source, const std::string& message);
};

}  // namespace RulqLib::Ast
