#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "StatusCode.h"

namespace RulqLib::VM {

// Answers whether the process (pid, entity id) descends from a process of one of the names;
// matched is set on success. Registered once by the process cache at its start.
using DescendantOfNamesService = StatusCode (*)(uint32_t pid, std::string_view entityId,
                                                const std::vector<std::string_view>& names,
                                                bool& matched);

// Null unregisters; while none is registered the instruction gives null.
void RegisterDescendantOfNames(DescendantOfNamesService service);
DescendantOfNamesService RegisteredDescendantOfNames();

}  // namespace RulqLib::VM
