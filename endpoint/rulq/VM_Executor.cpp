#include "VM_Executor.h"

#include "CaseFold.h"
#include "CompileRegex.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <deque>

#include "Log.h"

namespace RulqLib::VM {

StackValue StackValue::FromDouble(double value) {
  uint64_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  return {true, bits, 0};
}

double StackValue::AsDouble() const {
  double value;
  std::memcpy(&value, &payload, sizeof value);
  return value;
}

// A stack over storage that is kept from run to run; it only grows.
class ValueStack {
 public:
  void Reserve(size_t n) {
    if (capacity_ < n) Grow(n);
  }
  void push_back(const StackValue& value) {
    if (used_ == capacity_) Grow(used_ * 2 + 16);
    top_[used_++] = value;
  }
  void pop_back() { --used_; }
  StackValue& back() { return top_[used_ - 1]; }
  size_t size() const { return used_; }
  void resize(size_t n) { used_ = n; }

 private:
  void Grow(size_t n) {
    storage_.resize(n);
    top_ = storage_.data();
    capacity_ = n;
  }

  std::vector<StackValue> storage_;
  StackValue* top_ = nullptr;  // storage_'s data and size, kept apart for the hot path
  size_t capacity_ = 0;
  size_t used_ = 0;
};

struct Executor::Scratch {
  ValueStack stack;
  std::vector<StackValue> variables;
  // Stable places (values view the texts), reused with their room by later runs; the first
  // keptUsed are taken.
  std::deque<std::string> kept;
  size_t keptUsed = 0;
  std::string foldBuffer;  // scratch of the caseless text instructions
  std::vector<size_t> foldOffsets;
  pcre2_match_data_8* matchData = nullptr;
  pcre2_match_context_8* matchContext = nullptr;
  std::string repaired;  // the last subject whose stray bytes were replaced
  // Field lookups of the current run, two slots per name of the program (a name is often read
  // under two parents, as pid is): terms that read the same path walk the tree once. A slot
  // counts only for the run that wrote it.
  struct FieldSlot {
    uint64_t run = 0;
    const DataElement* parent = nullptr;
    const DataElement* child = nullptr;  // null: the name is missing
    size_t position = 0;  // where the name stood in its list, looked at first next time
  };
  std::vector<FieldSlot> fields;
  uint64_t runs = 0;
  ~Scratch() {
    if (matchData != nullptr) pcre2_match_data_free(matchData);
    if (matchContext != nullptr) pcre2_match_context_free(matchContext);
  }
};

namespace {

Executor::Scratch& ThreadScratch() {
  thread_local Executor::Scratch scratch;
  return scratch;
}

// Values each instruction takes from the stack (Concat's count is its operand, checked by it).
// Sized for every byte, so that an unknown opcode needs no test of its own here.
constexpr uint8_t kPops[256] = {
    0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1,
    1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 1, 1, 1, 1,
    1, 1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2,
    2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 1, 1, 1, 1, 1,
    2, 2, 2, 1, 1, 1, 1, 1, 1, 0, 3, 3, 3, 4, 2, 1, 1, 1, 1, 0,
    1, 1, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 0, 1, 1,
};

int CompareBytes(std::string_view a, std::string_view b) {
  const size_t common = std::min(a.size(), b.size());
  const int order = common == 0 ? 0 : std::memcmp(a.data(), b.data(), common);
  if (order != 0) return order < 0 ? -1 : 1;
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

// A signed comparison where either side may hold unsigned bits, ordered by value.
int CompareMixed(const StackValue& left, const StackValue& right, uint16_t flags) {
  const bool leftUnsigned = (flags & kLeftUnsigned) != 0;
  const bool rightUnsigned = (flags & kRightUnsigned) != 0;
  if (leftUnsigned == rightUnsigned) {
    if (leftUnsigned)
      return left.payload < right.payload ? -1 : left.payload > right.payload ? 1 : 0;
    return left.AsSigned() < right.AsSigned() ? -1 : left.AsSigned() > right.AsSigned() ? 1 : 0;
  }
  if (leftUnsigned) {
    if (right.AsSigned() < 0) return 1;
    return left.payload < right.payload ? -1 : left.payload > right.payload ? 1 : 0;
  }
  if (left.AsSigned() < 0) return -1;
  return left.payload < right.payload ? -1 : left.payload > right.payload ? 1 : 0;
}

bool Truth(Opcode op, int order) {
  switch (op) {
    case Opcode::LessSigned:
    case Opcode::LessString: return order < 0;
    case Opcode::LessEqualSigned:
    case Opcode::LessEqualString: return order <= 0;
    case Opcode::EqualSigned:
    case Opcode::EqualString: return order == 0;
    case Opcode::NotEqualSigned:
    case Opcode::NotEqualString: return order != 0;
    case Opcode::GreaterEqualSigned:
    case Opcode::GreaterEqualString: return order >= 0;
    default: return order > 0;
  }
}

template <class T>
bool Compare(Opcode op, T l, T r) {
  switch (op) {
    case Opcode::LessUnsigned:
    case Opcode::LessDouble: return l < r;
    case Opcode::LessEqualUnsigned:
    case Opcode::LessEqualDouble: return l <= r;
    case Opcode::EqualBool:
    case Opcode::EqualUnsigned:
    case Opcode::EqualDouble: return l == r;
    case Opcode::NotEqualBool:
    case Opcode::NotEqualUnsigned:
    case Opcode::NotEqualDouble: return l != r;
    case Opcode::GreaterEqualUnsigned:
    case Opcode::GreaterEqualDouble: return l >= r;
    default: return l > r;
  }
}

// Slots are written field by field: a whole value built in a temporary and copied in makes the
// next read of the slot wait for the stores.
[[gnu::always_inline]] inline void Set(StackValue& to, bool present, uint64_t payload,
                                       uint64_t data = 0) {
  to.present = present;
  to.payload = payload;
  to.data = data;
}

// The element's value as a machine value of the wanted element code; null otherwise.
[[gnu::always_inline]] inline void ReadTyped(const DataElement& element, uint32_t code,
                                             StackValue& to) {
  if (element.GetType() != code) return Set(to, false, 0);
  switch (code) {
    case DataElement::Bool: return Set(to, true, element.GetBool() ? 1 : 0);
    case DataElement::Double: return Set(to, true, StackValue::FromDouble(element.GetDouble()).payload);
    case DataElement::Signed: return Set(to, true, static_cast<uint64_t>(element.GetSigned()));
    case DataElement::Unsigned: return Set(to, true, element.GetUnsigned());
    case DataElement::String: {
      const std::string& text = element.GetString();
      return Set(to, true, text.size(), reinterpret_cast<uint64_t>(text.data()));
    }
    default: return Set(to, false, 0);
  }
}

constexpr uint32_t kFieldCodes[] = {DataElement::List, DataElement::Unsigned, DataElement::Signed,
                                    DataElement::Double, DataElement::Bool, DataElement::String};
constexpr uint32_t kVariableCodes[] = {DataElement::Bool, DataElement::Unsigned,
                                       DataElement::Signed, DataElement::Double,
                                       DataElement::String};

// A hostile subject ends as no match instead of holding the rules thread.
pcre2_match_context_8* NewBoundedMatchContext() {
  pcre2_match_context_8* context = pcre2_match_context_create(nullptr);
  if (context == nullptr) return nullptr;
  pcre2_set_match_limit(context, kRegexMatchLimit);
  pcre2_set_depth_limit(context, kRegexDepthLimit);
  pcre2_set_heap_limit(context, kRegexHeapLimitKiB);
  return context;
}

template <class T>
bool InSorted(const Mem::TrackedVector<T>& set, const T& value) {
  return std::binary_search(set.begin(), set.end(), value);
}

// A comparison of two present values.
[[gnu::always_inline]] inline bool Compared(Opcode op, uint16_t operand, const StackValue& left,
                                            const StackValue& right) {
  bool result;
  switch (op) {
    case Opcode::LessSigned:
    case Opcode::LessEqualSigned:
    case Opcode::EqualSigned:
    case Opcode::NotEqualSigned:
    case Opcode::GreaterEqualSigned:
    case Opcode::GreaterSigned:
      result = Truth(op, CompareMixed(left, right, operand));
      break;
    case Opcode::EqualString:
    case Opcode::NotEqualString:
      // Texts of different lengths differ without a look at their bytes.
      result = (left.AsString() == right.AsString()) == (op == Opcode::EqualString);
      break;
    case Opcode::LessString:
    case Opcode::LessEqualString:
    case Opcode::GreaterEqualString:
    case Opcode::GreaterString:
      result = Truth(op, CompareBytes(left.AsString(), right.AsString()));
      break;
    case Opcode::EqualBool:
    case Opcode::NotEqualBool:
      result = Compare(op, left.AsBool(), right.AsBool());
      break;
    case Opcode::LessDouble:
    case Opcode::LessEqualDouble:
    case Opcode::EqualDouble:
    case Opcode::NotEqualDouble:
    case Opcode::GreaterEqualDouble:
    case Opcode::GreaterDouble:
      result = Compare(op, left.AsDouble(), right.AsDouble());
      break;
    default:
      result = Compare(op, left.payload, right.payload);
  }
  return result;
}

bool IsComparison(uint8_t opcode) {
  return opcode >= static_cast<uint8_t>(Opcode::LessUnsigned) &&
         opcode <= static_cast<uint8_t>(Opcode::GreaterString);
}

bool IsFieldRead(uint8_t opcode) {
  return opcode >= static_cast<uint8_t>(Opcode::GetField) &&
         opcode <= static_cast<uint8_t>(Opcode::GetFieldString);
}

// One field read on the value in place; false for an operand outside the name table.
[[gnu::always_inline]] inline bool ReadField(const Expression& program, Executor::Scratch& scratch,
                                             uint64_t run, const Instruction& instruction,
                                             StackValue& top) {
  const uint16_t operand = instruction.operand;
  if (operand >= program.stringConstants.size()) return false;
  const DataElement* parent = top.AsElement();
  if (!top.present || parent->GetType() != DataElement::List) {
    top = StackValue::Null();
    return true;
  }
  Executor::Scratch::FieldSlot* slots = &scratch.fields[2 * size_t{operand}];
  const DataElement* child = nullptr;
  if (slots[0].run == run && slots[0].parent == parent) {
    child = slots[0].child;
  } else if (slots[1].run == run && slots[1].parent == parent) {
    child = slots[1].child;
  } else {
    // The slot taken is the one the same read took in the run before, so its position fits.
    Executor::Scratch::FieldSlot& slot = slots[slots[0].run == run ? 1 : 0];
    size_t position = slot.position;
    if (!DataElement::FindChildNear(*parent, program.stringConstants[operand], position, child))
      child = nullptr;
    slot = {run, parent, child, position};
  }
  if (child == nullptr) {
    top = StackValue::Null();
  } else if (instruction.opcode == static_cast<uint8_t>(Opcode::GetField)) {
    Set(top, true, reinterpret_cast<uint64_t>(child));
  } else {
    ReadTyped(*child, kFieldCodes[instruction.opcode - static_cast<uint8_t>(Opcode::GetField)], top);
  }
  return true;
}

}  // namespace

// What tests the value just made (a default for null, a negation, then the verdict jump) runs
// in the step that made it.
[[gnu::always_inline]] inline void Executor::FollowJump() {
  const Instruction* code = code_;
  StackValue& top = scratch_.stack.back();
  while (pc_ < codeSize_) {
    const Instruction& next = code[pc_];
    switch (static_cast<Opcode>(next.opcode)) {
      case Opcode::CoalesceBool:
        if (!top.present) Set(top, true, next.operand != 0 ? 1 : 0);
        break;
      case Opcode::Not:
        if (top.present) Set(top, true, top.AsBool() ? 0 : 1);
        break;
      case Opcode::JumpIfNotTrueElsePop:
      case Opcode::JumpIfTrueElsePop: {
        ++pc_;
        const bool isTrue = top.present && top.AsBool();
        if (isTrue == (next.opcode == static_cast<uint8_t>(Opcode::JumpIfTrueElsePop)))
          pc_ += next.operand;
        else
          scratch_.stack.pop_back();
        return;
      }
      default: return;
    }
    ++pc_;
  }
}

// The field reads that follow run within the current step: a path costs one dispatch. Null, or
// the read whose operand is out of range.
[[gnu::always_inline]] inline const Instruction* Executor::WalkPath(StackValue& top) {
  const Instruction* code = code_;
  while (pc_ < codeSize_ && IsFieldRead(code[pc_].opcode)) {
    const Instruction& next = code[pc_++];
    if (!ReadField(program_, scratch_, run_, next, top)) return &next;
  }
  return nullptr;
}

Executor::Executor(const Expression& programIn, const EventRecord* eventIn,
                   const std::vector<const EventRecord*>* sequenceEventsIn)
    : scratch_(ThreadScratch()),
      stackBase_(scratch_.stack.size()),
      variableBase_(scratch_.variables.size()),
      keptBase_(scratch_.keptUsed),
      run_(++scratch_.runs),
      code_(programIn.instructions.data()),
      codeSize_(programIn.instructions.size()),
      program_(programIn),
      event_(eventIn),
      sequenceEvents_(sequenceEventsIn) {
  scratch_.variables.reserve(variableBase_ + program_.variableCount);
  if (scratch_.fields.size() < 2 * program_.stringConstants.size())
    scratch_.fields.resize(2 * program_.stringConstants.size());
  // No point of a run holds more values than the program has instructions.
  scratch_.stack.Reserve(stackBase_ + program_.instructions.size() + 1);
}

Executor::Executor(const Expression& programIn, const Value::Map* documentIn)
    : Executor(programIn, static_cast<const EventRecord*>(nullptr)) {
  document_ = documentIn;
}

void Executor::BindVariable(const StackValue& value) { scratch_.variables.push_back(value); }

void Executor::UnbindVariable() { scratch_.variables.pop_back(); }

Executor::~Executor() {
  scratch_.stack.resize(stackBase_);
  if (scratch_.variables.size() != variableBase_) scratch_.variables.resize(variableBase_);
  // A text far above the usual sizes is not kept for reuse.
  constexpr size_t kLargestReused = 64 * 1024;
  for (size_t i = keptBase_; i < scratch_.keptUsed; ++i)
    if (scratch_.kept[i].capacity() > kLargestReused) std::string().swap(scratch_.kept[i]);
  scratch_.keptUsed = keptBase_;
}

std::string& Executor::FoldBuffer() { return scratch_.foldBuffer; }

std::vector<size_t>& Executor::FoldOffsets() { return scratch_.foldOffsets; }

std::string& Executor::NewKeptString() {
  if (scratch_.keptUsed == scratch_.kept.size()) scratch_.kept.emplace_back();
  std::string& slot = scratch_.kept[scratch_.keptUsed++];
  slot.clear();
  return slot;
}

std::string_view Executor::KeepString(std::string&& text) {
  std::string& slot = NewKeptString();
  slot.assign(text);
  return slot;
}

void Executor::Push(const StackValue& value) { scratch_.stack.push_back(value); }

size_t Executor::Depth() const { return scratch_.stack.size() - stackBase_; }

StatusCode Executor::Pop(StackValue& out) {
  if (scratch_.stack.size() <= stackBase_) {
    NV_TRACE_CLEANUP(StatusCode::UnexpectedFailure);
    return StatusCode::UnexpectedFailure;
  }
  out = scratch_.stack.back();
  scratch_.stack.pop_back();
  return StatusCode::Success;
}

StatusCode Executor::Execute(StackValue& out) {
  if (StatusCode status = Run(out, 0); status != StatusCode::Success) return status;
  if (scratch_.stack.size() != stackBase_) {
    NV_TRACE_CLEANUP(StatusCode::UnexpectedFailure);
    return StatusCode::UnexpectedFailure;
  }
  return StatusCode::Success;
}

[[gnu::always_inline]] inline StatusCode Executor::ExecuteInstruction(
    const Instruction& instruction) {
  ValueStack& stack = scratch_.stack;
  const auto op = static_cast<Opcode>(instruction.opcode);
  const uint16_t operand = instruction.operand;
  StatusCode status = StatusCode::Success;
  const Instruction* failed = nullptr;  // a field read of the walk that failed
  auto fail = [&](StatusCode code) {
    status = code;
    return code;
  };
  if (stack.size() < stackBase_ + kPops[instruction.opcode]) {
    NV_LOG(LogDebug, "Error executing instruction: opcode=%d, operand=%d",
           static_cast<int>(instruction.opcode), static_cast<int>(operand));
    NV_TRACE_CLEANUP(StatusCode::UnexpectedFailure);
    return StatusCode::UnexpectedFailure;
  }
  // Operands are popped right first; the left one stays in place and takes the result.
  switch (op) {
    case Opcode::PushNull: stack.push_back(StackValue::Null()); break;
    case Opcode::PushBool:
    case Opcode::PushUnsigned:
    case Opcode::PushSigned:
    case Opcode::PushDouble:
    case Opcode::PushString: {
      StackValue constant = StackValue::Bool(operand == 1);
      if (op == Opcode::PushString) {
        if (operand >= program_.stringConstants.size()) {
          fail(StatusCode::UnexpectedFailure);
          break;
        }
        constant = StackValue::String(program_.stringConstants[operand]);
      } else if (op != Opcode::PushBool) {
        if (operand >= program_.numericConstants.size()) {
          fail(StatusCode::UnexpectedFailure);
          break;
        }
        constant = {true, program_.numericConstants[operand], 0};
      }
      // A constant is mostly the right side of the comparison that follows: both, and the
      // jump after them, run in this one step.
      const Instruction* code = code_;
      if (pc_ < codeSize_ && IsComparison(code[pc_].opcode) && stack.size() > stackBase_) {
        const Instruction& next = code[pc_++];
        StackValue& left = stack.back();
        if (left.present)
          Set(left, true,
              Compared(static_cast<Opcode>(next.opcode), next.operand, left, constant) ? 1 : 0);
        FollowJump();
      } else {
        stack.push_back(constant);
      }
      break;
    }
    case Opcode::LoadVariable:
      if (variableBase_ + operand >= scratch_.variables.size()) {
        fail(StatusCode::UnexpectedFailure);
        break;
      }
      stack.push_back(scratch_.variables[variableBase_ + operand]);
      break;
    case Opcode::UnsignedToSigned:
      break;
    case Opcode::UnsignedToDouble:
    case Opcode::SignedToDouble: {
      StackValue& top = stack.back();
      if (top.present)
        top = StackValue::FromDouble(op == Opcode::UnsignedToDouble
                                         ? static_cast<double>(top.payload)
                                         : static_cast<double>(top.AsSigned()));
      break;
    }
    case Opcode::PushEvent:
      stack.push_back(event_ != nullptr ? StackValue::Element(&event_->root) : StackValue::Null());
      failed = WalkPath(stack.back());
      break;
    case Opcode::PushSequenceEvent:
      if (sequenceEvents_ == nullptr || operand >= sequenceEvents_->size() ||
          (*sequenceEvents_)[operand] == nullptr) {
        fail(StatusCode::UnexpectedFailure);
        break;
      }
      stack.push_back(StackValue::Element(&(*sequenceEvents_)[operand]->root));
      failed = WalkPath(stack.back());
      break;
    case Opcode::GetField:
    case Opcode::GetFieldUnsigned:
    case Opcode::GetFieldSigned:
    case Opcode::GetFieldDouble:
    case Opcode::GetFieldBool:
    case Opcode::GetFieldString:
      if (!ReadField(program_, scratch_, run_, instruction, stack.back()))
        fail(StatusCode::UnexpectedFailure);
      else
        failed = WalkPath(stack.back());
      break;
    // Field and item reads stay written out apart: one shared result step measured about a
    // fifth slower per filter.
    case Opcode::GetItem:
    case Opcode::GetItemUnsigned:
    case Opcode::GetItemSigned:
    case Opcode::GetItemDouble:
    case Opcode::GetItemBool:
    case Opcode::GetItemString: {
      StackValue& top = stack.back();
      const DataElement* item = nullptr;
      if (!top.present || top.AsElement()->GetType() != DataElement::Array ||
          !DataElement::GetListItem(*top.AsElement(), operand, item)) {
        top = StackValue::Null();
        break;
      }
      if (op == Opcode::GetItem)
        Set(top, true, reinterpret_cast<uint64_t>(item));
      else
        ReadTyped(*item, kFieldCodes[instruction.opcode - static_cast<uint8_t>(Opcode::GetItem)],
                  top);
      break;
    }
    case Opcode::VariableToBool:
    case Opcode::VariableToUnsigned:
    case Opcode::VariableToSigned:
    case Opcode::VariableToDouble:
    case Opcode::VariableToString: {
      if (scratch_.variables.size() <= variableBase_) {
        fail(StatusCode::UnexpectedFailure);
        break;
      }
      StackValue& slot = scratch_.variables.back();
      if (slot.present)
        ReadTyped(*slot.AsElement(),
                  kVariableCodes[instruction.opcode - static_cast<uint8_t>(Opcode::VariableToBool)],
                  slot);
      break;
    }
    case Opcode::And:
    case Opcode::Or: {
      // Read in place: a whole copy of a slot just written field by field stalls the load.
      const StackValue& right = stack.back();
      stack.pop_back();
      StackValue& left = stack.back();
      const bool decisive = op == Opcode::Or;  // the value that settles the result
      if ((left.present && left.AsBool() == decisive) || (right.present && right.AsBool() == decisive))
        left = StackValue::Bool(decisive);
      else if (!left.present || !right.present)
        left = StackValue::Null();
      else
        left = StackValue::Bool(!decisive);
      break;
    }
    case Opcode::Not:
      if (stack.back().present) stack.back() = StackValue::Bool(!stack.back().AsBool());
      break;
    case Opcode::JumpIfFalse:
    case Opcode::JumpIfTrue: {
      const StackValue& top = stack.back();
      if (top.present && top.AsBool() == (op == Opcode::JumpIfTrue)) pc_ += operand;
      break;
    }
    case Opcode::JumpIfNotTrueElsePop:
    case Opcode::JumpIfTrueElsePop: {
      const StackValue& top = stack.back();
      const bool isTrue = top.present && top.AsBool();
      if (isTrue == (op == Opcode::JumpIfTrueElsePop))
        pc_ += operand;
      else
        stack.pop_back();
      break;
    }
    case Opcode::TrueIfPresent:
    case Opcode::IsNull:
    case Opcode::IsNotNull:
    case Opcode::IsNullOrEmpty:
    case Opcode::IsNotEmpty: {
      StackValue& top = stack.back();
      // Only the emptiness tests take elements; the others may see any kind of value.
      const bool elementTest = op == Opcode::IsNullOrEmpty || op == Opcode::IsNotEmpty;
      const bool nonEmptyArray = elementTest && top.present &&
                                 top.AsElement()->GetType() == DataElement::Array &&
                                 !top.AsElement()->GetArray().empty();
      if (op == Opcode::TrueIfPresent)
        top = top.present ? StackValue::Bool(true) : StackValue::Null();
      else if (op == Opcode::IsNull)
        top = StackValue::Bool(!top.present);
      else if (op == Opcode::IsNotNull)
        top = StackValue::Bool(top.present);
      else if (op == Opcode::IsNullOrEmpty)
        top = StackValue::Bool(!nonEmptyArray);
      else
        top = StackValue::Bool(nonEmptyArray);
      break;
    }
    case Opcode::CoalesceBool:
      if (!stack.back().present) stack.back() = StackValue::Bool(operand != 0);
      break;
    case Opcode::LowerAscii: {
      StackValue& top = stack.back();
      if (!top.present) break;
      std::string& lowered = NewKeptString();
      Folding::LowerAsciiInto(top.AsString(), lowered);
      top = StackValue::String(lowered);
      break;
    }
    case Opcode::LessUnsigned:
    case Opcode::LessEqualUnsigned:
    case Opcode::EqualUnsigned:
    case Opcode::NotEqualUnsigned:
    case Opcode::GreaterEqualUnsigned:
    case Opcode::GreaterUnsigned:
    case Opcode::LessDouble:
    case Opcode::LessEqualDouble:
    case Opcode::EqualDouble:
    case Opcode::NotEqualDouble:
    case Opcode::GreaterEqualDouble:
    case Opcode::GreaterDouble:
    case Opcode::EqualBool:
    case Opcode::NotEqualBool:
    case Opcode::LessSigned:
    case Opcode::LessEqualSigned:
    case Opcode::EqualSigned:
    case Opcode::NotEqualSigned:
    case Opcode::GreaterEqualSigned:
    case Opcode::GreaterSigned:
    case Opcode::LessString:
    case Opcode::LessEqualString:
    case Opcode::EqualString:
    case Opcode::NotEqualString:
    case Opcode::GreaterEqualString:
    case Opcode::GreaterString:
    case Opcode::AddUnsigned:
    case Opcode::AddSigned:
    case Opcode::AddDouble:
    case Opcode::SubtractSigned:
    case Opcode::SubtractDouble:
    case Opcode::MultiplyUnsigned:
    case Opcode::MultiplySigned:
    case Opcode::MultiplyDouble:
    case Opcode::DivideUnsigned:
    case Opcode::DivideSigned:
    case Opcode::DivideDouble:
    case Opcode::ModuloUnsigned:
    case Opcode::ModuloSigned:
    case Opcode::ModuloDouble: {
      const StackValue& right = stack.back();
      stack.pop_back();
      StackValue& left = stack.back();
      if (!left.present || !right.present) {
        left = StackValue::Null();
        break;
      }
      if (op >= Opcode::AddUnsigned) {
        const uint64_t l = left.payload;
        const uint64_t r = right.payload;
        const double ld = left.AsDouble();
        const double rd = right.AsDouble();
        switch (op) {
          case Opcode::AddUnsigned:
          case Opcode::AddSigned: left.payload = l + r; break;
          case Opcode::SubtractSigned: left.payload = l - r; break;
          case Opcode::MultiplyUnsigned:
          case Opcode::MultiplySigned: left.payload = l * r; break;
          case Opcode::AddDouble: left = StackValue::FromDouble(ld + rd); break;
          case Opcode::SubtractDouble: left = StackValue::FromDouble(ld - rd); break;
          case Opcode::MultiplyDouble: left = StackValue::FromDouble(ld * rd); break;
          case Opcode::DivideUnsigned: left = r == 0 ? StackValue::Null() : StackValue::Unsigned(l / r); break;
          case Opcode::ModuloUnsigned: left = r == 0 ? StackValue::Null() : StackValue::Unsigned(l % r); break;
          case Opcode::DivideSigned:
          case Opcode::ModuloSigned: {
            const int64_t a = left.AsSigned();
            const int64_t b = right.AsSigned();
            if (b == 0) {
              left = StackValue::Null();
            } else if (b == -1) {
              // The minimum divided by -1 wraps to itself, with remainder 0.
              left = op == Opcode::DivideSigned ? StackValue::Unsigned(0 - l) : StackValue::Signed(0);
            } else {
              left = StackValue::Signed(op == Opcode::DivideSigned ? a / b : a % b);
            }
            break;
          }
          case Opcode::DivideDouble:
            left = rd == 0.0 ? StackValue::Null() : StackValue::FromDouble(ld / rd);
            break;
          default:
            left = rd == 0.0 ? StackValue::Null() : StackValue::FromDouble(std::fmod(ld, rd));
        }
        break;
      }
      Set(left, true, Compared(op, operand, left, right) ? 1 : 0);
      FollowJump();
      break;
    }
    case Opcode::InSetUnsigned:
    case Opcode::InSetSigned:
    case Opcode::InSetDouble:
    case Opcode::InSetString: {
      StackValue& top = stack.back();
      bool member = false;
      if (op == Opcode::InSetUnsigned) {
        if (operand >= program_.unsignedSets.size()) fail(StatusCode::UnexpectedFailure);
        else if (top.present) member = InSorted(program_.unsignedSets[operand], top.payload);
      } else if (op == Opcode::InSetSigned) {
        if (operand >= program_.signedSets.size()) fail(StatusCode::UnexpectedFailure);
        else if (top.present) member = InSorted(program_.signedSets[operand], top.AsSigned());
      } else if (op == Opcode::InSetDouble) {
        if (operand >= program_.doubleSets.size()) fail(StatusCode::UnexpectedFailure);
        else if (top.present) member = InSorted(program_.doubleSets[operand], top.AsDouble());
      } else if (operand >= program_.stringSets.size()) {
        fail(StatusCode::UnexpectedFailure);
      } else if (top.present) {
        const auto& set = program_.stringSets[operand];
        const std::string_view text = top.AsString();
        auto found = std::lower_bound(set.begin(), set.end(), text,
                                      [](const Mem::TrackedString& entry, std::string_view key) {
                                        return CompareBytes(entry, key) < 0;
                                      });
        member = found != set.end() && CompareBytes(*found, text) == 0;
      }
      if (status == StatusCode::Success && top.present) top = StackValue::Bool(member);
      break;
    }
    case Opcode::RegexMatch: {
      if (operand >= program_.regexes.size()) {
        fail(StatusCode::UnexpectedFailure);
        break;
      }
      StackValue& top = stack.back();
      if (!top.present) break;
      if (scratch_.matchData == nullptr) scratch_.matchData = pcre2_match_data_create(1, nullptr);
      if (scratch_.matchContext == nullptr) scratch_.matchContext = NewBoundedMatchContext();
      if (scratch_.matchData == nullptr || scratch_.matchContext == nullptr) {
        fail(StatusCode::OutOfMemory);
        break;
      }
      const std::string_view text = RepairUtf8(top.AsString(), scratch_.repaired);
      const int rc = pcre2_match(program_.regexes[operand],
                                 reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, 0,
                                 scratch_.matchData, scratch_.matchContext);
      top = StackValue::Bool(rc >= 0);
      break;
    }
    case Opcode::NegateSigned:
    case Opcode::NegateDouble: {
      StackValue& top = stack.back();
      if (!top.present) break;
      if (op == Opcode::NegateSigned)
        top.payload = 0 - top.payload;
      else
        top.payload ^= uint64_t{1} << 63;
      break;
    }
    case Opcode::Halt: pc_ = codeSize_; break;
    case Opcode::SearchArray: {
      StackValue array;
      if (Pop(array) != StatusCode::Success) {
        fail(StatusCode::UnexpectedFailure);
        break;
      }
      if (!array.present) {
        stack.push_back(StackValue::Null());
        pc_ += operand;
        break;
      }
      if (array.AsElement()->GetType() != DataElement::Array) {
        fail(StatusCode::UnexpectedFailure);
        break;
      }
      StackValue result = StackValue::Bool(false);
      for (const DataElement& item : array.AsElement()->GetArray()) {
        scratch_.variables.push_back(StackValue::Element(&item));
        StackValue body;
        const StatusCode bodyStatus = Run(body, pc_);
        scratch_.variables.pop_back();
        if (bodyStatus != StatusCode::Success) {
          fail(bodyStatus);
          break;
        }
        if (body.present && body.AsBool()) {
          result = StackValue::Bool(true);
          break;
        }
        if (!body.present) result = StackValue::Null();
      }
      if (status != StatusCode::Success) break;
      stack.push_back(result);
      pc_ += operand;
      break;
    }
    case Opcode::AncestryCheck:
      if (operand >= program_.ancestryCheckers.size()) {
        fail(StatusCode::UnexpectedFailure);
        break;
      }
      stack.push_back(event_ != nullptr
                          ? StackValue::Bool(program_.ancestryCheckers[operand]->Answers(event_->pid))
                          : StackValue::Null());
      break;
    default:
      fail(ExecuteTextInstruction(instruction));
  }
  if (failed != nullptr) status = StatusCode::UnexpectedFailure;
  if (status != StatusCode::Success) {
    const Instruction& at = failed != nullptr ? *failed : instruction;
    NV_LOG(LogDebug, "Error executing instruction: opcode=%d, operand=%d",
           static_cast<int>(at.opcode), static_cast<int>(at.operand));
    NV_TRACE_CLEANUP(status);
  }
  return status;
}

StatusCode Executor::Run(StackValue& out, uint64_t start) {
  const uint64_t saved = pc_;
  pc_ = start;
  while (pc_ < codeSize_) {
    const Instruction& instruction = code_[pc_];
    ++pc_;
    if (StatusCode status = ExecuteInstruction(instruction); status != StatusCode::Success) {
      pc_ = saved;
      NV_TRACE_CLEANUP(status);
      return status;
    }
  }
  const StatusCode status = Pop(out);
  pc_ = saved;
  return status;
}

StatusCode Expression::Evaluate(const EventRecord* event, StackValue& out) const {
  Executor executor(*this, event);
  return executor.Execute(out);
}

}  // namespace RulqLib::VM
