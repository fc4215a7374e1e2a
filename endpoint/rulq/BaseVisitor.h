#pragma once

// Parser sources only: this header brings in the ANTLR runtime.

#include <memory>
#include <string>

#include "SourceInfo.h"
#include "StatusCode.h"
#include "antlr4-runtime.h"

namespace RulqLib {

// The position operations shared by the query builder and the pattern translator.
class BaseVisitor {
 public:
  explicit BaseVisitor(std::shared_ptr<const std::string> text) : text_(std::move(text)) {}
  virtual ~BaseVisitor() = default;

  StatusCode GetSourceInfo(antlr4::ParserRuleContext* context, SourceInfo& out) const;
  StatusCode MakeSourceInfo(antlr4::Token* start, antlr4::Token* stop, SourceInfo& out) const;

  const std::shared_ptr<const std::string>& Text() const { return text_; }

 protected:
  std::shared_ptr<const std::string> text_;
};

}  // namespace RulqLib
