#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>
#include <algorithm>

#include "CaseFold.h"
#include "DescendantOfNames.h"
#include "Hash.h"
#include "IpUtils.h"
#include "Log.h"
#include "VM_Executor.h"
#include "Value.h"

namespace RulqLib::VM {

namespace {

// The whole text must be read, without a range error.
bool ReadNumber(std::string_view text, bool hex, StackValue& out) {
  const std::string copy(text);
  char* end = nullptr;
  errno = 0;
  if (hex) {
    const unsigned long long value = std::strtoull(copy.c_str(), &end, 16);
    if (end == copy.c_str() || *end != '\0' || errno == ERANGE) return false;
    out = StackValue::Unsigned(value);
  } else {
    const double value = std::strtod(copy.c_str(), &end);
    if (end == copy.c_str() || *end != '\0' || errno == ERANGE) return false;
    out = StackValue::FromDouble(value);
  }
  return true;
}

size_t CountCharacters(std::string_view text) {
  size_t count = 0;
  for (char c : text)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++count;
  return count;
}

std::string_view BetweenDelimiters(std::string_view text, std::string_view left,
                                   std::string_view right, bool greedy) {
  if (left.size() + right.size() >= text.size()) return {};
  size_t begin = 0;
  if (!left.empty()) {
    const size_t found = text.find(left);
    if (found == std::string_view::npos) return {};
    begin = found + left.size();
  }
  size_t end;
  if (right.empty()) {
    if (!greedy) return {};
    end = text.size();
  } else {
    end = text.find(right, begin);
    if (end == std::string_view::npos) return {};
    if (greedy)
      for (size_t next = text.find(right, end + 1); next != std::string_view::npos;
           next = text.find(right, next + 1))
        end = next;
  }
  if (begin >= end) return {};
  return text.substr(begin, end - begin);
}

}  // namespace

// The process of the run's document, or of its event when it has none.
bool Executor::ProcessOfRun(uint64_t& pid, std::string& entity) const {
  if (document_ != nullptr) {
    const Value::Ptr* process = document_->Find("process");
    if (process == nullptr || !*process || (*process)->GetType() != Value::Type::Map) return false;
    const auto& map = static_cast<const Value::Map&>(**process);
    const Value::Ptr* pidValue = map.Find("pid");
    const Value::Ptr* entityValue = map.Find("entity_id");
    return pidValue != nullptr && *pidValue && (*pidValue)->GetU64(pid) == StatusCode::Success &&
           entityValue != nullptr && *entityValue &&
           (*entityValue)->GetString(entity) == StatusCode::Success;
  }
  const DataElement* process = nullptr;
  const DataElement* pidElement = nullptr;
  const DataElement* entityElement = nullptr;
  if (event_ == nullptr || !DataElement::FindChild(event_->root, "process", process) ||
      !DataElement::FindChild(*process, "pid", pidElement) ||
      pidElement->GetType() != DataElement::Unsigned ||
      !DataElement::FindChild(*process, "entity_id", entityElement) ||
      entityElement->GetType() != DataElement::String)
    return false;
  pid = pidElement->GetUnsigned();
  entity = entityElement->GetString();
  return true;
}

StatusCode Executor::ExecuteTextInstruction(const Instruction& instruction) {
  const auto op = static_cast<Opcode>(instruction.opcode);
  const uint16_t operand = instruction.operand;
  StackValue a;
  StackValue b;
  StackValue c;
  StackValue d;
  switch (op) {
    case Opcode::FoldCase: {
      if (Pop(a) != StatusCode::Success) break;
      if (a.present) {
        std::string& folded = NewKeptString();
        Folding::FoldInto(a.AsString(), folded);
        a = StackValue::String(folded);
      }
      Push(a);
      return StatusCode::Success;
    }
    case Opcode::StartsWith:
    case Opcode::EndsWith:
    case Opcode::Contains: {
      if (Pop(b) != StatusCode::Success || Pop(a) != StatusCode::Success) break;
      if (!a.present || !b.present) {
        Push(StackValue::Null());
        return StatusCode::Success;
      }
      const std::string_view text = a.AsString();
      const std::string_view part = b.AsString();
      bool result;
      if (op == Opcode::StartsWith)
        result = text.substr(0, part.size()) == part;
      else if (op == Opcode::EndsWith)
        result = text.size() >= part.size() && text.substr(text.size() - part.size()) == part;
      else
        result = text.find(part) != std::string_view::npos;
      Push(StackValue::Bool(result));
      return StatusCode::Success;
    }
    case Opcode::ByteLength:
    case Opcode::CharLength:
      if (Pop(a) != StatusCode::Success) break;
      Push(!a.present ? a
                      : StackValue::Unsigned(op == Opcode::ByteLength
                                                 ? a.AsString().size()
                                                 : CountCharacters(a.AsString())));
      return StatusCode::Success;
    case Opcode::BoolToString:
    case Opcode::DoubleToString:
    case Opcode::UnsignedToString:
    case Opcode::SignedToString: {
      if (Pop(a) != StatusCode::Success) break;
      if (!a.present) {
        Push(a);
        return StatusCode::Success;
      }
      if (op == Opcode::BoolToString) {
        Push(StackValue::String(a.AsBool() ? "true" : "false"));
        return StatusCode::Success;
      }
      char buffer[400];
      if (op == Opcode::DoubleToString)
        std::snprintf(buffer, sizeof buffer, "%f", a.AsDouble());
      else if (op == Opcode::UnsignedToString)
        std::snprintf(buffer, sizeof buffer, "%" PRIu64, a.payload);
      else
        std::snprintf(buffer, sizeof buffer, "%" PRId64, a.AsSigned());
      std::string& text = NewKeptString();
      text.assign(buffer);
      Push(StackValue::String(text));
      return StatusCode::Success;
    }
    case Opcode::Concat: {
      if (Depth() < operand) break;
      std::string& joined = NewKeptString();
      bool present = true;
      for (uint16_t i = 0; i < operand; ++i) {
        if (Pop(a) != StatusCode::Success) return StatusCode::UnexpectedFailure;
        if (!a.present) present = false;
        if (present) joined += a.AsString();
      }
      Push(present ? StackValue::String(joined) : StackValue::Null());
      return StatusCode::Success;
    }
    case Opcode::IndexOf:
    case Opcode::IndexOfFolded: {
      if (Pop(c) != StatusCode::Success || Pop(b) != StatusCode::Success ||
          Pop(a) != StatusCode::Success)
        break;
      const std::string_view text = a.AsString();
      if (!a.present || !b.present || !c.present || c.payload > text.size()) {
        Push(StackValue::Null());
        return StatusCode::Success;
      }
      const size_t start = c.payload;
      const std::string_view needle = b.AsString();
      size_t found;
      if (needle.empty()) {
        found = start;
      } else if (op == Opcode::IndexOf) {
        found = text.find(needle, start);
      } else {
        const std::string_view part = text.substr(start);
        std::string& folded = FoldBuffer();
        if (std::none_of(part.begin(), part.end(), [](char x) { return (x & 0x80) != 0; })) {
          Folding::LowerAsciiInto(part, folded);
          found = folded.find(needle);
          if (found != std::string::npos) found += start;
        } else {
          std::vector<size_t>& offsets = FoldOffsets();
          Folding::FoldWithOffsets(part, folded, offsets);
          found = folded.find(needle);
          if (found != std::string::npos) found = offsets[found] + start;
        }
      }
      Push(found == std::string_view::npos ? StackValue::Null() : StackValue::Unsigned(found));
      return StatusCode::Success;
    }
    case Opcode::Substring: {
      if (Pop(c) != StatusCode::Success || Pop(b) != StatusCode::Success ||
          Pop(a) != StatusCode::Success)
        break;
      if (!a.present || !b.present) {
        Push(StackValue::Null());
        return StatusCode::Success;
      }
      const std::string_view text = a.AsString();
      const auto length = static_cast<int64_t>(text.size());
      int64_t start = b.AsSigned();
      int64_t end = c.present ? c.AsSigned() : length;
      if (start < -length || start > length || end < -length || end > length) {
        Push(StackValue::Null());
        return StatusCode::Success;
      }
      if (start < 0) start += length;
      if (end < 0) end += length;
      Push(end < start ? StackValue::Null()
                       : StackValue::String(text.substr(static_cast<size_t>(start),
                                                        static_cast<size_t>(end - start))));
      return StatusCode::Success;
    }
    case Opcode::Between: {
      if (Pop(d) != StatusCode::Success || Pop(c) != StatusCode::Success ||
          Pop(b) != StatusCode::Success || Pop(a) != StatusCode::Success)
        break;
      if (!a.present || !b.present || !c.present) {
        Push(a);
        return StatusCode::Success;
      }
      Push(StackValue::String(BetweenDelimiters(a.AsString(), b.AsString(), c.AsString(),
                                                d.present && d.AsBool())));
      return StatusCode::Success;
    }
    case Opcode::Sha256Hex: {
      if (Pop(b) != StatusCode::Success || Pop(a) != StatusCode::Success) break;
      if (!a.present) {
        Push(a);
        return StatusCode::Success;
      }
      std::shared_ptr<Hash> digest = Hash::Create(Hash::Sha256);
      std::string hex;
      StatusCode status = StatusCode::Success;
      if (b.present) status = digest->Update(b.AsString().data(), b.AsString().size());
      if (status == StatusCode::Success)
        status = digest->Update(a.AsString().data(), a.AsString().size());
      if (status == StatusCode::Success) status = digest->FinalHex(hex);
      if (status != StatusCode::Success) {
        NV_TRACE_CLEANUP(status);
        return status;
      }
      Push(StackValue::String(KeepString(std::move(hex))));
      return StatusCode::Success;
    }
    case Opcode::CidrMatchV4:
    case Opcode::CidrMatchV6: {
      if (operand >= program_.networkLists.size()) break;
      if (Pop(a) != StatusCode::Success) break;
      if (!a.present) {
        Push(a);
        return StatusCode::Success;
      }
      const int family = op == Opcode::CidrMatchV4 ? IpUtils::IPv4 : IpUtils::IPv6;
      uint8_t address[16] = {};
      bool member = false;
      if (IpUtils::ParseAddress(a.AsString(), family, address) == StatusCode::Success)
        for (const CidrNetwork& network : program_.networkLists[operand])
          if ((member = IpUtils::Contains(network, address, family))) break;
      Push(StackValue::Bool(member));
      return StatusCode::Success;
    }
    case Opcode::StringToDouble:
    case Opcode::HexStringToUnsigned:
      if (Pop(a) != StatusCode::Success) break;
      if (a.present && !ReadNumber(a.AsString(), op == Opcode::HexStringToUnsigned, b))
        b = StackValue::Null();
      Push(a.present ? b : a);
      return StatusCode::Success;
    case Opcode::DescendantOfNames: {
      if (Pop(a) != StatusCode::Success) break;
      const uint64_t count = a.present ? a.payload : 0;
      if (Depth() < count) break;
      thread_local std::vector<std::string_view> names;
      names.clear();
      for (uint64_t i = 0; i < count; ++i)
        if (Pop(b) == StatusCode::Success && b.present) names.push_back(b.AsString());
      const DescendantOfNamesService service = RegisteredDescendantOfNames();
      uint64_t pid = 0;
      std::string entity;
      bool matched = false;
      if (service != nullptr && count != 0 && ProcessOfRun(pid, entity) &&
          service(static_cast<uint32_t>(pid), entity, names, matched) == StatusCode::Success &&
          matched)
        Push(StackValue::Bool(true));
      else
        Push(StackValue::Null());
      return StatusCode::Success;
    }
    default:
      return ExecuteDocumentInstruction(instruction);
  }
  return StatusCode::UnexpectedFailure;
}

}  // namespace RulqLib::VM
