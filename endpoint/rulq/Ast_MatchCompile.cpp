#include <algorithm>
#include <map>

#include "AppendEscaped.h"
#include "Ast_Constant.h"
#include "Ast_Function.h"
#include "Ast_StringFunctions.h"
#include "CaseFold.h"
#include "CompileRegex.h"
#include "Ast_CompileSupport.h"

namespace RulqLib::Ast {

using Types::PrimitiveTypeInfo;
using Types::TypeInfo;
using VM::Opcode;

namespace {

ExpressionPtr OrCombine(const SourceInfo& where, ExpressionPtr accumulated, ExpressionPtr next) {
  if (!accumulated && !next) return std::make_shared<Boolean>(where, false);
  if (!accumulated) return next;
  if (!next) return accumulated;
  return std::make_shared<Or>(where, std::move(accumulated), std::move(next));
}

template <class T, class Get>
StatusCode BuildSet(const ExpressionList& members, Mem::TrackedVector<Mem::TrackedVector<T>>& table,
                    Get get, uint16_t& index, Mem::Tracker* tracker) {
  if (table.size() >= 65535) return Traced(StatusCode::RulqCompilationFailed);
  Mem::TrackedVector<T> set{Mem::TrackedAllocator<T>(tracker)};
  for (const ExpressionPtr& member : members) {
    const auto& constant = static_cast<const BaseConstant&>(*member);
    if (constant.IsNull()) continue;
    T value{};
    if (StatusCode status = get(constant, value); status != StatusCode::Success)
      return Traced(status);
    set.push_back(std::move(value));
  }
  std::sort(set.begin(), set.end());
  set.erase(std::unique(set.begin(), set.end()), set.end());
  table.push_back(std::move(set));
  index = static_cast<uint16_t>(table.size() - 1);
  return StatusCode::Success;
}

// '*' any run, '?' one character, every other special byte escaped (braces too, so "a{2}"
// stays literal), anchored at the end (the pattern is compiled anchored at the start).
std::string WildcardToPcre(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '*')
      out += ".*?";
    else if (c == '?')
      out += '.';
    else
      AppendEscaped(&c, 1, out);
  }
  out += '$';
  return out;
}

bool HasLetter(const std::string& text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || b >= 0x80;
  });
}

}  // namespace

StatusCode InSet::Compile(VM::Expression& program, uint64_t& emitted, bool flag) {
  PrimitiveTypeInfo t;
  if (StatusCode status = ElementType(t); status != StatusCode::Success) return Traced(status);
  if (!caseSensitive) {
    // The folded operands live in a set of this compile only; the node keeps its own.
    ExpressionList folded;
    for (const ExpressionPtr& member : rights) {
      if (const auto* text = dynamic_cast<const String*>(member.get())) {
        std::string value;
        if (StatusCode status = text->GetString(value); status != StatusCode::Success)
          return Traced(status);
        folded.push_back(std::make_shared<String>(member->source, Folding::Fold(value)));
      } else if (dynamic_cast<const BaseConstant*>(member.get()) != nullptr) {
        folded.push_back(member);
      } else {
        folded.push_back(std::make_shared<CaseFold>(member->source, member));
      }
    }
    InSet local(source, std::make_shared<CaseFold>(left->source, left), std::move(folded));
    return Traced(local.Compile(program, emitted, flag));
  }
  const bool allConstant = std::all_of(rights.begin(), rights.end(), [](const ExpressionPtr& r) {
    return dynamic_cast<const BaseConstant*>(r.get()) != nullptr;
  });
  bool settable = t == PrimitiveTypeInfo::UnsignedInteger || t == PrimitiveTypeInfo::SignedInteger ||
                  t == PrimitiveTypeInfo::Double || t == PrimitiveTypeInfo::String;
  // A signed set would read unsigned values as their bits; the equalities compare by value.
  if (t == PrimitiveTypeInfo::SignedInteger) {
    auto isUnsigned = [](const ExpressionPtr& operand) {
      TypeInfo own;
      return operand->GetType(own) == StatusCode::Success &&
             own.IsPrimitive(PrimitiveTypeInfo::UnsignedInteger);
    };
    settable = !isUnsigned(left) && std::none_of(rights.begin(), rights.end(), isUnsigned);
  }
  if (allConstant && rights.size() > 2 && settable) {
    if (StatusCode status = left->CompileAsPrimitive(program, t, emitted);
        status != StatusCode::Success)
      return Traced(status);
    uint16_t index = 0;
    StatusCode status;
    Opcode lookup;
    switch (t) {
      case PrimitiveTypeInfo::UnsignedInteger:
        lookup = Opcode::InSetUnsigned;
        status = BuildSet(rights, program.unsignedSets,
                          [](const BaseConstant& c, uint64_t& v) { return c.GetUnsigned(v); }, index,
                          program.tracker);
        break;
      case PrimitiveTypeInfo::SignedInteger:
        lookup = Opcode::InSetSigned;
        status = BuildSet(rights, program.signedSets,
                          [](const BaseConstant& c, int64_t& v) { return c.GetSigned(v); }, index,
                          program.tracker);
        break;
      case PrimitiveTypeInfo::Double:
        lookup = Opcode::InSetDouble;
        status = BuildSet(rights, program.doubleSets,
                          [](const BaseConstant& c, double& v) { return c.GetDouble(v); }, index,
                          program.tracker);
        break;
      default:
        lookup = Opcode::InSetString;
        status = BuildSet(
            rights, program.stringSets,
            [&program](const BaseConstant& c, Mem::TrackedString& v) {
              std::string text;
              const StatusCode got = c.GetString(text);
              v = Mem::TrackedString(text.data(), text.size(),
                                     Mem::TrackedAllocator<char>(program.tracker));
              return got;
            },
            index, program.tracker);
    }
    if (status != StatusCode::Success) return Traced(status);
    program.Emit(lookup, index);
    ++emitted;
    return StatusCode::Success;
  }
  ExpressionPtr accumulated;
  for (const ExpressionPtr& member : rights)
    accumulated = OrCombine(source, std::move(accumulated), std::make_shared<Equal>(source, left, member));
  if (!accumulated) accumulated = OrCombine(source, nullptr, nullptr);
  return Traced(accumulated->Compile(program, emitted, flag));
}

StatusCode Like::Lower(ExpressionPtr& out) const {
  std::map<std::string, SourceInfo> exact;
  std::map<std::string, SourceInfo> wildcards;
  bool needsFold = false;
  for (const ExpressionPtr& pattern : rights) {
    const auto* constant = dynamic_cast<const String*>(pattern.get());
    if (constant == nullptr) return Traced(StatusCode::UnexpectedFailure);
    std::string text;
    if (StatusCode status = constant->GetString(text); status != StatusCode::Success)
      return Traced(status);
    if (!caseSensitive) {
      if (!needsFold) needsFold = HasLetter(text);
      text = Folding::Fold(text);
    }
    if (text.find_first_not_of('*') == std::string::npos) {
      out = std::make_shared<PresenceTest>(source, left);
      return StatusCode::Success;
    }
    auto& into = text.find_first_of("*?") != std::string::npos ? wildcards : exact;
    into[text] = constant->source;
  }
  ExpressionPtr result;
  if (!exact.empty()) {
    ExpressionList members;
    for (const auto& [text, where] : exact) members.push_back(std::make_shared<String>(where, text));
    auto set = std::make_shared<InSet>(source, left, std::move(members));
    set->caseSensitive = !needsFold;
    result = OrCombine(source, std::move(result), std::move(set));
  }
  if (!wildcards.empty()) {
    ExpressionList patterns;
    for (const auto& [text, where] : wildcards)
      patterns.push_back(std::make_shared<String>(where, WildcardToPcre(text)));
    auto match = std::make_shared<PCRERegexMatch>(source, left, std::move(patterns));
    match->caseSensitive = !needsFold;
    result = OrCombine(source, std::move(result), std::move(match));
  }
  if (!result) return Traced(StatusCode::UnexpectedFailure);
  out = std::move(result);
  return StatusCode::Success;
}

StatusCode Like::Compile(VM::Expression& program, uint64_t& emitted, bool flag) {
  ExpressionPtr lowered;
  if (StatusCode status = Lower(lowered); status != StatusCode::Success) return status;
  return Traced(lowered->Compile(program, emitted, flag));
}

StatusCode LuceneRegexMatch::Compile(VM::Expression& program, uint64_t& emitted, bool flag) {
  std::shared_ptr<PCRERegexMatch> match;
  if (StatusCode status = ToPcreMatch(match); status != StatusCode::Success) return status;
  return Traced(match->Compile(program, emitted, flag));
}

StatusCode PCRERegexMatch::Compile(VM::Expression& program, uint64_t& emitted, bool) {
  pcre2_real_code_8* compiled = nullptr;
  if (StatusCode status = CompilePatterns(compiled); status != StatusCode::Success)
    return Traced(status);
  if (StatusCode status = left->Compile(program, emitted, false); status != StatusCode::Success) {
    FreeRegex(compiled);
    return Traced(status);
  }
  uint16_t index = 0;
  if (StatusCode status = program.AddRegex(compiled, index); status != StatusCode::Success)
    return status;
  program.Emit(Opcode::RegexMatch, index);
  ++emitted;
  return StatusCode::Success;
}

}  // namespace RulqLib::Ast
