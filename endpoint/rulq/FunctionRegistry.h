#pragma once

#include <map>
#include <string>

#include "Ast_Node.h"

namespace RulqLib {

namespace Ast {
class UnresolvedFunction;
}

// Builds the node of a call; checks only the number of arguments.
using FunctionFactory = StatusCode (*)(const Ast::UnresolvedFunction* call, Ast::ExpressionPtr& out);

// Every callable name, lower case.
const std::map<std::string, FunctionFactory>& FunctionRegistry();

}  // namespace RulqLib
