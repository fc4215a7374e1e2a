#pragma once

// Parser sources only: this header brings in the ANTLR runtime.

#include <cstddef>
#include <vector>

#include "Parser.h"
#include "RulqLexer.h"

namespace RulqLib::Parser {

// Each prefix operator nests what follows it until an operand ends the run; an open bracket
// keeps the run before it for everything inside.
class NestingCount {
 public:
  // False once the token takes the nesting beyond the limit.
  bool Add(size_t type) {
    switch (type) {
      case RulqLexer::NOT:
      case RulqLexer::MINUS:
      case RulqLexer::PLUS:
        ++chain_;
        break;
      case RulqLexer::LP:
      case RulqLexer::LB:
        frames_.push_back(committed_);
        committed_ += chain_ + 1;
        chain_ = 0;
        break;
      case RulqLexer::RP:
      case RulqLexer::RB:
        if (!frames_.empty()) {
          committed_ = frames_.back();
          frames_.pop_back();
        }
        chain_ = 0;
        break;
      default:
        chain_ = 0;
        break;
    }
    return committed_ + chain_ <= kMaxNestingLevels;
  }

 private:
  std::vector<size_t> frames_;
  size_t committed_ = 0;
  size_t chain_ = 0;
};

}  // namespace RulqLib::Parser
