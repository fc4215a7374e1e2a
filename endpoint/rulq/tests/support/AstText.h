#pragma once

#include <string>

#include "Ast_Node.h"

namespace RulqTest {

// A compact one-line form of a syntax tree that shows every member the builder fills:
// "Equal(process.name, \"x\")", "InSet~(a; u1, u2)", "IsNull(a)", "(null)", "d1.5",
// "[process where true] by a as x #0".
std::string AstText(const RulqLib::Ast::Node* node);

}  // namespace RulqTest
