#include "VM_Expression.h"

#include <algorithm>
#include <cstring>

#include "CompileRegex.h"
#include "Log.h"

namespace RulqLib::VM {

namespace {

constexpr size_t kTableLimit = 65535;

template <class List>
void MoveList(List& to, List& from) {
  to = std::move(from);
  from.clear();
}

}  // namespace

Expression::Expression(Mem::Tracker* trackerIn)
    : tracker(trackerIn),
      instructions(Mem::TrackedAllocator<Instruction>(trackerIn)),
      stringConstants(Mem::TrackedAllocator<Mem::TrackedString>(trackerIn)),
      stringOrder(Mem::TrackedAllocator<uint16_t>(trackerIn)),
      numericConstants(Mem::TrackedAllocator<uint64_t>(trackerIn)),
      ancestryCheckers(Mem::TrackedAllocator<AncestryChecker*>(trackerIn)),
      unsignedSets(Mem::TrackedAllocator<Mem::TrackedVector<uint64_t>>(trackerIn)),
      signedSets(Mem::TrackedAllocator<Mem::TrackedVector<int64_t>>(trackerIn)),
      doubleSets(Mem::TrackedAllocator<Mem::TrackedVector<double>>(trackerIn)),
      stringSets(Mem::TrackedAllocator<Mem::TrackedVector<Mem::TrackedString>>(trackerIn)),
      regexes(Mem::TrackedAllocator<pcre2_real_code_8*>(trackerIn)),
      networkLists(Mem::TrackedAllocator<Mem::TrackedVector<CidrNetwork>>(trackerIn)),
      keys(Mem::TrackedAllocator<Mem::TrackedString>(trackerIn)) {}

Expression::Expression(Expression&& other) noexcept
    : tracker(other.tracker),
      instructions(std::move(other.instructions)),
      highestJumpTarget(other.highestJumpTarget),
      stringConstants(std::move(other.stringConstants)),
      stringOrder(std::move(other.stringOrder)),
      numericConstants(std::move(other.numericConstants)),
      ancestryCheckers(std::move(other.ancestryCheckers)),
      unsignedSets(std::move(other.unsignedSets)),
      signedSets(std::move(other.signedSets)),
      doubleSets(std::move(other.doubleSets)),
      stringSets(std::move(other.stringSets)),
      regexes(std::move(other.regexes)),
      variableCount(other.variableCount),
      resultType(other.resultType),
      networkLists(std::move(other.networkLists)),
      keys(std::move(other.keys)) {
  other.ancestryCheckers.clear();
  other.regexes.clear();
}

// Lists of another tracker are moved element by element and keep their own blocks; the owned
// pointers are cleared in the source so they are freed once.
Expression& Expression::operator=(Expression&& other) noexcept {
  if (this == &other) return *this;
  Release();
  tracker = other.tracker;
  MoveList(instructions, other.instructions);
  highestJumpTarget = other.highestJumpTarget;
  MoveList(stringConstants, other.stringConstants);
  MoveList(stringOrder, other.stringOrder);
  MoveList(numericConstants, other.numericConstants);
  MoveList(ancestryCheckers, other.ancestryCheckers);
  MoveList(unsignedSets, other.unsignedSets);
  MoveList(signedSets, other.signedSets);
  MoveList(doubleSets, other.doubleSets);
  MoveList(stringSets, other.stringSets);
  MoveList(regexes, other.regexes);
  variableCount = other.variableCount;
  resultType = other.resultType;
  MoveList(networkLists, other.networkLists);
  MoveList(keys, other.keys);
  return *this;
}

Expression::~Expression() { Release(); }

void Expression::Release() {
  for (pcre2_real_code_8*& pattern : regexes) FreeRegex(pattern);
  regexes.clear();
  for (AncestryChecker* checker : ancestryCheckers) delete checker;
  ancestryCheckers.clear();
}

StatusCode Expression::InternString(std::string_view text, uint16_t& index) {
  // A table filled before the order existed (moved in, or written directly) is indexed first.
  if (stringOrder.size() != stringConstants.size()) {
    stringOrder.clear();
    for (size_t i = 0; i < stringConstants.size(); ++i) {
      stringOrder.push_back(static_cast<uint16_t>(i));
    }
    std::sort(stringOrder.begin(), stringOrder.end(), [this](uint16_t a, uint16_t b) {
      return std::string_view(stringConstants[a]) < std::string_view(stringConstants[b]);
    });
  }
  const auto at = std::lower_bound(stringOrder.begin(), stringOrder.end(), text,
                                   [this](uint16_t entry, std::string_view wanted) {
                                     return std::string_view(stringConstants[entry]) < wanted;
                                   });
  if (at != stringOrder.end() && std::string_view(stringConstants[*at]) == text) {
    index = *at;
    return StatusCode::Success;
  }
  if (stringConstants.size() >= kTableLimit) {
    NV_TRACE_CLEANUP(StatusCode::OutOfMemory);
    return StatusCode::OutOfMemory;
  }
  stringConstants.emplace_back(text.data(), text.size(), Mem::TrackedAllocator<char>(tracker));
  index = static_cast<uint16_t>(stringConstants.size() - 1);
  stringOrder.insert(at, index);
  return StatusCode::Success;
}

StatusCode Expression::AddNumeric(uint64_t bits, uint16_t& index) {
  if (numericConstants.size() >= kTableLimit) {
    NV_TRACE_CLEANUP(StatusCode::OutOfMemory);
    return StatusCode::OutOfMemory;
  }
  numericConstants.push_back(bits);
  index = static_cast<uint16_t>(numericConstants.size() - 1);
  return StatusCode::Success;
}

StatusCode Expression::AddRegex(pcre2_real_code_8* pattern, uint16_t& index) {
  regexes.push_back(pattern);
  if (regexes.size() > kTableLimit - 1) {
    NV_TRACE_CLEANUP(StatusCode::RulqCompilationFailed);
    return StatusCode::RulqCompilationFailed;
  }
  index = static_cast<uint16_t>(regexes.size() - 1);
  return StatusCode::Success;
}

namespace {

enum class Threading { None, Chain, Skip };

bool IsJump(uint8_t opcode) {
  return opcode >= static_cast<uint8_t>(Opcode::JumpIfFalse) &&
         opcode <= static_cast<uint8_t>(Opcode::JumpIfTrueElsePop);
}

// Rows: the jump; columns: the jump it lands on (both from JumpIfFalse on).
constexpr Threading kThreading[4][4] = {
    {Threading::Chain, Threading::Skip, Threading::Chain, Threading::None},
    {Threading::Skip, Threading::Chain, Threading::None, Threading::Chain},
    {Threading::None, Threading::Skip, Threading::Chain, Threading::None},
    {Threading::Skip, Threading::Chain, Threading::None, Threading::Chain},
};

}  // namespace

void Expression::ThreadJumps() {
  const size_t n = instructions.size();
  constexpr uint8_t kFirst = static_cast<uint8_t>(Opcode::JumpIfFalse);
  for (size_t i = n; i-- > 0;) {
    Instruction& jump = instructions[i];
    if (!IsJump(jump.opcode)) continue;
    const uint64_t target = i + 1 + jump.operand;
    if (target >= n) continue;
    if (target > highestJumpTarget) highestJumpTarget = target;
    const Instruction& landing = instructions[target];
    if (!IsJump(landing.opcode)) continue;
    uint64_t distance = jump.operand;
    switch (kThreading[jump.opcode - kFirst][landing.opcode - kFirst]) {
      case Threading::Chain: distance = uint64_t{jump.operand} + landing.operand + 1; break;
      case Threading::Skip: distance = uint64_t{jump.operand} + 1; break;
      case Threading::None: break;
    }
    if (distance > jump.operand && distance <= 65535) jump.operand = static_cast<uint16_t>(distance);
  }
}

std::string Disassemble(const Expression& program) {
  std::string out;
  for (size_t i = 0; i < program.instructions.size(); ++i) {
    const Instruction& instruction = program.instructions[i];
    out += std::to_string(i) + ' ' + OpcodeName(instruction.opcode) + ' ' +
           std::to_string(instruction.operand);
    const auto op = static_cast<Opcode>(instruction.opcode);
    if (op == Opcode::GetDocumentField && instruction.operand < program.keys.size())
      out += " \"" + std::string(program.keys[instruction.operand]) + '"';
    if (op == Opcode::PushString || (op >= Opcode::GetField && op <= Opcode::GetFieldString)) {
      if (instruction.operand < program.stringConstants.size())
        out += " \"" + std::string(program.stringConstants[instruction.operand]) + '"';
    } else if (op == Opcode::PushUnsigned || op == Opcode::PushSigned || op == Opcode::PushDouble) {
      if (instruction.operand < program.numericConstants.size()) {
        const uint64_t bits = program.numericConstants[instruction.operand];
        if (op == Opcode::PushUnsigned) out += " =" + std::to_string(bits);
        if (op == Opcode::PushSigned) out += " =" + std::to_string(static_cast<int64_t>(bits));
        if (op == Opcode::PushDouble) {
          double value;
          std::memcpy(&value, &bits, sizeof value);
          out += " =" + std::to_string(value);
        }
      }
    }
    out += '\n';
  }
  return out;
}

}  // namespace RulqLib::VM
