#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Ast_Node.h"
#include "Ast_Query.h"
#include "SourceInfo.h"
#include "StatusCode.h"

// The syntax-tree nodes of each construct, made from token texts and the nodes already built, so
// that every road from text to tree makes the same ones. Token types are the grammar's. A
// refused construct gives FailedToParseRulqSource with its message in `message`.
namespace RulqLib::TreeNodes {

StatusCode String(const SourceInfo& where, const std::string& text, Ast::ExpressionPtr& out,
                  std::string& message);
StatusCode Integer(const SourceInfo& where, const std::string& text, Ast::ExpressionPtr& out,
                   std::string& message);
StatusCode Decimal(const SourceInfo& where, const std::string& text, Ast::ExpressionPtr& out,
                   std::string& message);
// unit null: none was written.
StatusCode TimeSpan(const SourceInfo& where, const std::string& quantity, const std::string* unit,
                    std::shared_ptr<Ast::TimeSpan>& out, std::string& message);
StatusCode ArrayIndex(const SourceInfo& where, Ast::ExpressionPtr base, const std::string& index,
                      Ast::ExpressionPtr& out, std::string& message);

// And, Or and the arithmetic operators.
StatusCode Binary(const SourceInfo& where, size_t op, Ast::ExpressionPtr left,
                  Ast::ExpressionPtr right, Ast::ExpressionPtr& out, std::string& message);
StatusCode Comparison(const SourceInfo& where, size_t op, Ast::ExpressionPtr left,
                      Ast::ExpressionPtr right, Ast::ExpressionPtr& out, std::string& message);
void Unary(const SourceInfo& where, size_t op, Ast::ExpressionPtr operand, Ast::ExpressionPtr& out);
void Parenthesized(const SourceInfo& where, Ast::ExpressionPtr inner, Ast::ExpressionPtr& out);
void InSet(const SourceInfo& where, size_t op, bool negated, Ast::ExpressionPtr left,
           Ast::ExpressionList values, Ast::ExpressionPtr& out);
void StringPredicate(const SourceInfo& where, size_t op, Ast::ExpressionPtr left,
                     Ast::ExpressionList patterns, Ast::ExpressionPtr& out);
StatusCode ProcessCheck(const SourceInfo& where, const std::string& relationship,
                        std::shared_ptr<Ast::EventFilter> filter, Ast::ExpressionPtr& out,
                        std::string& message);

// What a sequence term carries besides its filter and keys.
struct TermOptions {
  // The key and value of "with key=value"; null when not written.
  const std::string* key = nullptr;
  const std::string* value = nullptr;
  const std::string* alias = nullptr;
  bool until = false;
};

// Refuses a sequence whose header keys, spanning keys characters, are copied into terms terms
// beyond the limit.
StatusCode RepeatedKeys(size_t keys, size_t terms, std::string& message);

// Appends the term once, or as many times as it runs.
StatusCode AppendTerm(std::shared_ptr<Ast::SequenceTerm> term, const TermOptions& options,
                      std::vector<std::shared_ptr<Ast::SequenceTerm>>& entries,
                      std::string& message);
// hasUntil: the last entry is the until term.
void Sequence(const SourceInfo& where, std::shared_ptr<Ast::TimeSpan> maxspan, bool hasUntil,
              std::vector<std::shared_ptr<Ast::SequenceTerm>> entries,
              std::shared_ptr<Ast::Query>& out);

}  // namespace RulqLib::TreeNodes
