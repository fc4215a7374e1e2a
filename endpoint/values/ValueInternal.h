#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "DocumentArena.h"
#include "NodeArena.h"
#include "Value.h"

// Shared between the files of this library only.
namespace Value {

void AppendJsonDouble(std::string& out, double value);
// The same into room of kJsonDoubleRoom bytes; returns the end of the text.
constexpr size_t kJsonDoubleRoom = 64;
char* JsonDoubleText(double value, char* text);

// A stored Map value always has an entry table, so that handles on it stay live views.
Map* AsMap(const Ptr& value);

// The map or list in a slot of a table this thread writes, to write into: a sealed one is
// replaced in the slot by an unsealed copy first. nullptr for a value of another type.
Map* WritableMap(Ptr& slot);
Vector* WritableVector(Ptr& slot);

// A new value made by a setter: in the thread's open document arena, if any.
template <typename T, typename... Args>
std::shared_ptr<T> MakeValue(Args&&... args) {
  if (NodeArena* arena = DocumentArena::Current())
    return std::allocate_shared<T>(ArenaAllocator<T>(arena), std::forward<Args>(args)...);
  return std::make_shared<T>(std::forward<Args>(args)...);
}

// A new String of a copy of the text; in a document arena the text is placed beside the value.
Ptr MakeStringValue(std::string_view text, bool escape);
// The same for a text the value may take over.
Ptr MakeStringValue(std::string&& text, bool escape);

}  // namespace Value
