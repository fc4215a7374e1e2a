#include "BaseVisitor.h"

#include "TraceStatus.h"

namespace RulqLib {

StatusCode BaseVisitor::GetSourceInfo(antlr4::ParserRuleContext* context, SourceInfo& out) const {
  if (context == nullptr || !text_) NV_RETURN_TRACED(StatusCode::UnexpectedFailure);
  antlr4::Token* start = context->getStart();
  if (start == nullptr) NV_RETURN_TRACED(StatusCode::InvalidState);
  antlr4::Token* stop = context->getStop() != nullptr ? context->getStop() : start;
  return MakeSourceInfo(start, stop, out);
}

StatusCode BaseVisitor::MakeSourceInfo(antlr4::Token* start, antlr4::Token* stop,
                                       SourceInfo& out) const {
  if (start == nullptr || stop == nullptr) NV_RETURN_TRACED(StatusCode::UnexpectedFailure);
  if (start->getLine() == 0) {
    NV_LOG(LogDebug, "Start line (%zu) is zero", start->getLine());
    NV_RETURN_TRACED(StatusCode::InvalidState);
  }
  if (stop->getLine() == 0) {
    NV_LOG(LogDebug, "Stop line (%zu) is zero", stop->getLine());
    NV_RETURN_TRACED(StatusCode::FailedToParseRulqSource);
  }
  const size_t stopStart = stop->getStartIndex();
  const size_t stopEnd = stop->getStopIndex();
  // The end-of-input token stops one before it starts.
  if (stopEnd < stopStart || stopEnd == INVALID_INDEX) {
    NV_LOG(LogDebug, "Stopping idx (%zu) is less that the starting idx (%zu)", stopEnd,
           stopStart);
    NV_RETURN_TRACED(StatusCode::FailedToParseRulqSource);
  }
  const size_t width = stopEnd - stopStart;
  const size_t column = stop->getCharPositionInLine();
  if (column + width < column) {
    NV_LOG(LogDebug, "Stop token overflow, char position: %zu, stop width: %zu", column, width);
    NV_RETURN_TRACED(StatusCode::FailedToParseRulqSource);
  }
  out.startLine = start->getLine() - 1;
  out.startColumn = start->getCharPositionInLine();
  out.startOffset = start->getStartIndex();
  out.stopLine = stop->getLine() - 1;
  out.stopColumn = column + width;
  out.stopOffset = stopEnd;
  out.source = text_;
  return 0;
}

}  // namespace RulqLib
