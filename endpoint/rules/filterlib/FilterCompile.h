#pragma once

#include <memory>
#include <string>
#include <vector>

#include "Ast_Node.h"
#include "FilterLibCompat.h"
#include "FilterRecords.h"

namespace RulqLib::FilterLibCompat {

// The condition of one entry, its walks binding slots from base on.
StatusCode CompileEntry(const FilterLib::FilterEntry& entry, Ast::ExpressionPtr& out,
                        uint16_t base);
// All entries joined by a balanced and; no entries give no tree.
StatusCode CompileEntries(const std::vector<FilterLib::FilterEntry>& entries,
                          Ast::ExpressionPtr& out, uint16_t base);
// One program per filter, in order; the first failure leaves out empty.
StatusCode CompileExceptionList(const std::vector<FilterLib::Filter>& filters,
                                std::shared_ptr<CompiledExceptionList>& out);

}  // namespace RulqLib::FilterLibCompat
