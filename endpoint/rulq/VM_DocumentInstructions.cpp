#include <string>

#include "Log.h"
#include "VM_Document.h"
#include "Value.h"

namespace RulqLib::VM {

namespace {

// Document values travel as a pointer to the value; the document outlives the run.
StackValue OfDocument(const Value::Base* value) {
  return {value != nullptr, reinterpret_cast<uint64_t>(value), 0};
}

const Value::Base* AsDocument(const StackValue& value) {
  return reinterpret_cast<const Value::Base*>(value.payload);
}

}  // namespace

StatusCode Executor::ExecuteDocumentInstruction(const Instruction& instruction) {
  const auto op = static_cast<Opcode>(instruction.opcode);
  const uint16_t operand = instruction.operand;
  StackValue value;
  switch (op) {
    case Opcode::PushDocument:
      if (document_ == nullptr) break;
      Push(OfDocument(document_));
      return StatusCode::Success;
    case Opcode::GetDocumentField: {
      if (operand >= program_.keys.size() || Pop(value) != StatusCode::Success) break;
      const Value::Base* member = nullptr;
      if (value.present && AsDocument(value)->GetType() == Value::Type::Map) {
        const auto& map = static_cast<const Value::Map&>(*AsDocument(value));
        const Mem::TrackedString& key = program_.keys[operand];
        if (const Value::Ptr* found = map.Find(std::string_view(key.data(), key.size())))
          member = found->get();
      }
      Push(OfDocument(member));
      return StatusCode::Success;
    }
    case Opcode::SearchDocumentArray: {
      if (Pop(value) != StatusCode::Success) break;
      const uint64_t body = pc_;
      StackValue result = StackValue::Null();
      auto runOnce = [&](const StackValue& bound, bool& stop) -> StatusCode {
        BindVariable(bound);
        StackValue verdict;
        const StatusCode status = Run(verdict, body);
        UnbindVariable();
        if (status != StatusCode::Success) return status;
        result = verdict;
        stop = verdict.present && verdict.AsBool();
        return StatusCode::Success;
      };
      bool stop = false;
      if (value.present && AsDocument(value)->GetType() == Value::Type::Vector) {
        const auto& list = static_cast<const Value::Vector&>(*AsDocument(value));
        for (size_t i = 0; i < list.Size() && !stop; ++i) {
          Value::Ptr element;
          if (list.GetAt(i, element) != StatusCode::Success) break;
          if (StatusCode status = runOnce(OfDocument(element.get()), stop);
              status != StatusCode::Success)
            return status;
        }
      } else if (value.present) {
        if (StatusCode status = runOnce(value, stop); status != StatusCode::Success) return status;
      }
      Push(result);
      pc_ += operand;
      return StatusCode::Success;
    }
    case Opcode::DocumentToString: {
      if (Pop(value) != StatusCode::Success) break;
      std::string text;
      if (!value.present || AsDocument(value)->GetString(text) != StatusCode::Success) {
        Push(StackValue::Null());
        return StatusCode::Success;
      }
      Push(StackValue::String(KeepString(std::move(text))));
      return StatusCode::Success;
    }
    case Opcode::DocumentToUnsigned: {
      if (Pop(value) != StatusCode::Success) break;
      uint64_t number = 0;
      Push(value.present && AsDocument(value)->GetU64(number) == StatusCode::Success
               ? StackValue::Unsigned(number)
               : StackValue::Null());
      return StatusCode::Success;
    }
    default:
      return instruction.opcode < kOpcodeCount ? StatusCode::NotImplemented
                                               : StatusCode::UnexpectedFailure;
  }
  return StatusCode::UnexpectedFailure;
}

StatusCode EvaluateOnDocument(const Expression& program, const Value::Map& document,
                              StackValue& out) {
  Executor executor(program, &document);
  return executor.Execute(out);
}

}  // namespace RulqLib::VM
