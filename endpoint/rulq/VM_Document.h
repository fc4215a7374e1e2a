#pragma once

#include "VM_Executor.h"

namespace RulqLib::VM {

// Runs the program over a document map (no event): the form the filter lists run in.
StatusCode EvaluateOnDocument(const Expression& program, const Value::Map& document,
                              StackValue& out);

}  // namespace RulqLib::VM
