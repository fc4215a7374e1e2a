#include "FilterCompile.h"

#include <cerrno>
#include <cstdlib>
#include <limits>

#include "Ast_Constant.h"
#include "Ast_DocumentWalk.h"
#include "Ast_Function.h"
#include "Ast_Path.h"
#include "Ast_StringFunctions.h"
#include "Log.h"

namespace RulqLib::FilterLibCompat {

using namespace FilterLib;
using Ast::ExpressionList;
using Ast::ExpressionPtr;

namespace {

const SourceInfo kAt{};

StatusCode Failed(StatusCode status) {
  NV_TRACE_CLEANUP(status);
  return status;
}

ExpressionPtr Slot(uint16_t index) {
  return std::make_shared<Ast::Variable>(kAt, index, Types::TypeInfo());
}

ExpressionPtr Str(ExpressionPtr value) {
  return std::make_shared<Ast::ChillerToString>(kAt, std::move(value));
}

ExpressionPtr Not(ExpressionPtr value) { return std::make_shared<Ast::Not>(kAt, std::move(value)); }

ExpressionPtr NotCoalesced(ExpressionPtr value) {
  return Not(std::make_shared<Ast::CoalesceBool>(kAt, std::move(value)));
}

ExpressionList Texts(const std::vector<std::string>& values) {
  ExpressionList out;
  for (const std::string& value : values) out.push_back(std::make_shared<Ast::String>(kAt, value));
  return out;
}

// Decimal digits only: a number that does not read fails the list rather than matching wrongly.
bool ReadUnsigned(const std::string& text, uint64_t& out) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return false;
  errno = 0;
  out = std::strtoull(text.c_str(), nullptr, 10);
  return errno == 0;
}

bool ReadSigned32(const std::string& text, int64_t& out) {
  if (text.empty()) return false;
  char* end = nullptr;
  errno = 0;
  out = std::strtoll(text.c_str(), &end, 10);
  return errno == 0 && *end == '\0' && out >= std::numeric_limits<int32_t>::min() &&
         out <= std::numeric_limits<int32_t>::max();
}

StatusCode WrapInFieldWalk(const std::string& field, ExpressionPtr predicate, ExpressionPtr& out,
                           uint16_t first, uint16_t next) {
  const std::vector<std::string> keys = SplitPath(field);
  if (keys.empty()) return Failed(StatusCode::UnexpectedFailure);
  ExpressionPtr tree = std::move(predicate);
  for (size_t k = keys.size(); k-- > 0;) {
    ExpressionPtr object;
    if (k == 0)
      object = first == 0 ? nullptr : Slot(static_cast<uint16_t>(first - 1));
    else
      object = Slot(static_cast<uint16_t>(next + k - 1));
    tree = std::make_shared<Ast::ChillerAttrWalk>(kAt, keys[k], std::move(object), std::move(tree));
  }
  out = std::move(tree);
  return StatusCode::Success;
}

StatusCode HashPredicate(const FilterEntry& entry, ExpressionPtr value, ExpressionPtr& out) {
  int64_t start = 0;
  int64_t length = 0;
  if (entry.values.size() < 3 || !ReadSigned32(entry.values[1], start) ||
      !ReadSigned32(entry.values[2], length) ||
      start + length > std::numeric_limits<int32_t>::max() ||
      start + length < std::numeric_limits<int32_t>::min()) {
    return Failed(StatusCode::InvalidInput);
  }
  ExpressionPtr input = Str(std::move(value));
  if (start != 0 || length != 0) {
    ExpressionList operands{input, std::make_shared<Ast::SignedInteger>(kAt, start)};
    if (length != 0 && !(start < 0 && start + length >= 0))
      operands.push_back(std::make_shared<Ast::SignedInteger>(kAt, start + length));
    input = std::make_shared<Ast::Substring>(kAt, std::move(operands));
  }
  auto hash = std::make_shared<Ast::Hash>(
      kAt, ExpressionList{input, std::make_shared<Ast::String>(kAt, entry.values[0])});
  hash->caseSensitive = entry.comparison == COMPARISON_HASH_CASED;
  auto in = std::make_shared<Ast::InSet>(
      kAt, hash, Texts({entry.values.begin() + 3, entry.values.end()}));
  out = in;
  return StatusCode::Success;
}

template <class Match>
ExpressionPtr MakeMatch(ExpressionPtr value, const std::vector<std::string>& values, bool cased) {
  auto match = std::make_shared<Match>(kAt, Str(std::move(value)), Texts(values));
  match->caseSensitive = cased;
  return match;
}

template <class Compare>
StatusCode MakeNumberCompare(const FilterEntry& entry, ExpressionPtr value, ExpressionPtr& out) {
  uint64_t number = 0;
  if (entry.values.size() != 1) return Failed(StatusCode::UnexpectedFailure);
  if (!ReadUnsigned(entry.values[0], number)) {
    NV_LOG(LogError, "Malformed filter list - unreadable number [%s] on field [%s]",
           entry.values[0].c_str(), entry.field.c_str());
    return Failed(StatusCode::InvalidInput);
  }
  out = std::make_shared<Compare>(kAt, std::make_shared<Ast::ChillerToUint>(kAt, std::move(value)),
                                  std::make_shared<Ast::UnsignedInteger>(kAt, number));
  return StatusCode::Success;
}

StatusCode RefPredicate(const FilterEntry& entry, uint16_t base, uint16_t depth,
                        ExpressionPtr& out) {
  if (entry.values.empty()) {
    NV_LOG(LogError, "Rulq Error: using REF comparison requires a target reference path");
    return Failed(StatusCode::UnexpectedFailure);
  }
  const auto targetDepth = static_cast<uint16_t>(SplitPath(entry.values[0]).size());
  if (targetDepth == 0) return Failed(StatusCode::UnexpectedFailure);
  ExpressionPtr left = Str(Slot(static_cast<uint16_t>(base + depth - 1)));
  ExpressionPtr right = Str(Slot(static_cast<uint16_t>(base + depth + targetDepth - 1)));
  if (entry.comparison == COMPARISON_REF_EXACT_CASELESS) {
    left = std::make_shared<Ast::CaseFold>(kAt, left);
    right = std::make_shared<Ast::CaseFold>(kAt, right);
  }
  ExpressionPtr equal = std::make_shared<Ast::Equal>(kAt, left, right);
  if (!entry.included) equal = Not(equal);
  return WrapInFieldWalk(entry.values[0], equal, out, base, static_cast<uint16_t>(base + depth));
}

}  // namespace

StatusCode CompileEntry(const FilterEntry& entry, ExpressionPtr& out, uint16_t base) {
  out.reset();
  if (entry.comparison == COMPARISON_DESCENDENT_OF ||
      entry.comparison == COMPARISON_NOT_DESCENDENT_OF) {
    ExpressionPtr descends = std::make_shared<IsDescendentOf>(kAt, Texts(entry.values));
    out = entry.comparison == COMPARISON_DESCENDENT_OF ? descends : NotCoalesced(descends);
    return StatusCode::Success;
  }
  const auto depth = static_cast<uint16_t>(SplitPath(entry.field).size());
  if (depth == 0) return Failed(StatusCode::UnexpectedFailure);
  ExpressionPtr value = Slot(static_cast<uint16_t>(base + depth - 1));
  ExpressionPtr predicate;
  StatusCode status = StatusCode::Success;
  switch (entry.comparison) {
    case COMPARISON_EXACT_CASED:
    case COMPARISON_EXACT_CASELESS:
      predicate = MakeMatch<Ast::InSet>(value, entry.values,
                                        entry.comparison == COMPARISON_EXACT_CASED);
      break;
    case COMPARISON_HASH_CASELESS:
    case COMPARISON_HASH_CASED:
      status = HashPredicate(entry, value, predicate);
      break;
    case COMPARISON_REGEX_CASED:
    case COMPARISON_REGEX_CASELESS:
      predicate = MakeMatch<Ast::PCRERegexMatch>(value, entry.values,
                                                 entry.comparison == COMPARISON_REGEX_CASED);
      break;
    case COMPARISON_WILDCARD_CASED:
    case COMPARISON_WILDCARD_CASELESS:
      predicate = MakeMatch<Ast::Like>(value, entry.values,
                                       entry.comparison == COMPARISON_WILDCARD_CASED);
      break;
    case COMPARISON_REF_EXACT_CASED:
    case COMPARISON_REF_EXACT_CASELESS:
      if (status = RefPredicate(entry, base, depth, predicate); status != StatusCode::Success)
        return status;
      return WrapInFieldWalk(entry.field, predicate, out, base, base);
    case COMPARISON_LT:
      status = MakeNumberCompare<Ast::LessThan>(entry, value, predicate);
      break;
    case COMPARISON_LE:
      status = MakeNumberCompare<Ast::LessThanOrEqual>(entry, value, predicate);
      break;
    case COMPARISON_GT:
      status = MakeNumberCompare<Ast::GreaterThan>(entry, value, predicate);
      break;
    case COMPARISON_GE:
      status = MakeNumberCompare<Ast::GreaterThanOrEqual>(entry, value, predicate);
      break;
    case COMPARISON_NE:
      if (entry.values.size() != 1) return Failed(StatusCode::UnexpectedFailure);
      predicate = std::make_shared<Ast::NotEqual>(kAt, Str(value),
                                                  std::make_shared<Ast::String>(kAt, entry.values[0]));
      break;
    case COMPARISON_NESTED:
      if (status = CompileEntries(entry.nested, predicate, static_cast<uint16_t>(base + depth));
          status != StatusCode::Success)
        return status;
      // A walk needs a body; an empty group is refused like a filter without entries.
      if (!predicate) return Failed(StatusCode::UnexpectedFailure);
      return WrapInFieldWalk(entry.field, predicate, out, base, base);
    case COMPARISON_EXISTS:
    case COMPARISON_DOES_NOT_EXIST: {
      ExpressionPtr walk;
      if (status = WrapInFieldWalk(entry.field, std::make_shared<Ast::NotNullTest>(kAt, value), walk,
                                   base, base);
          status != StatusCode::Success)
        return status;
      out = entry.comparison == COMPARISON_EXISTS ? walk : NotCoalesced(walk);
      return StatusCode::Success;
    }
    default:
      NV_LOG(LogError, "Unsupported comparison enum [%d::%s]", static_cast<int>(entry.comparison),
             entry.comparison == COMPARISON_INVALID ? "ComparisonOperator::COMPARISON_INVALID"
                                                    : "unknown");
      return Failed(StatusCode::FailedToParseRulqSource);
  }
  if (status != StatusCode::Success) return status;
  if (!entry.included) predicate = Not(predicate);
  return WrapInFieldWalk(entry.field, predicate, out, base, base);
}

StatusCode CompileEntries(const std::vector<FilterEntry>& entries, ExpressionPtr& out,
                          uint16_t base) {
  out.reset();
  std::vector<ExpressionPtr> trees;
  for (const FilterEntry& entry : entries) {
    ExpressionPtr tree;
    if (StatusCode status = CompileEntry(entry, tree, base); status != StatusCode::Success)
      return Failed(status);
    trees.push_back(std::move(tree));
  }
  while (trees.size() > 1) {
    std::vector<ExpressionPtr> joined;
    size_t i = 0;
    if (trees.size() % 2 == 1) joined.push_back(trees[i++]);
    for (; i < trees.size(); i += 2)
      joined.push_back(std::make_shared<Ast::And>(kAt, trees[i], trees[i + 1]));
    trees = std::move(joined);
  }
  if (!trees.empty()) out = std::move(trees.front());
  return StatusCode::Success;
}

StatusCode CompileExceptionList(const std::vector<Filter>& filters,
                                std::shared_ptr<CompiledExceptionList>& out) {
  out.reset();
  auto list = std::make_shared<CompiledExceptionList>();
  list->body->namedPrograms.reserve(filters.size());
  for (const Filter& filter : filters) {
    ExpressionPtr tree;
    StatusCode status = CompileEntries(filter.entries, tree, 0);
    if (status == StatusCode::Success && !tree) status = StatusCode::UnexpectedFailure;
    CompiledExceptionList::NamedProgram named{VM::Expression(&list->body->tracker), filter.name, 0};
    if (status == StatusCode::Success)
      status = tree->CompileProgram(&list->body->tracker, named.program,
                                    Types::TypeInfo::MakePrimitive(Types::PrimitiveTypeInfo::Boolean),
                                    true);
    if (status != StatusCode::Success) {
      NV_LOG(LogError, "Failed to compile filter [%s] [%d::%s]", filter.name.c_str(),
             static_cast<int>(status), StatusCode::GetName(status));
      return Failed(status);
    }
    list->body->namedPrograms.push_back(std::move(named));
  }
  out = std::move(list);
  return StatusCode::Success;
}

}  // namespace RulqLib::FilterLibCompat
