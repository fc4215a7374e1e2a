#pragma once

#include <string>

#include "Value.h"

// Shared between the files of this library only.
namespace Value {

void AppendJsonDouble(std::string& out, double value);

// A stored Map value always has an entry table, so that handles on it stay live views.
Map* AsMap(const Ptr& value);

// The map or list in a slot of a table this thread writes, to write into: a sealed one is
// replaced in the slot by an unsealed copy first. nullptr for a value of another type.
Map* WritableMap(Ptr& slot);
Vector* WritableVector(Ptr& slot);

}  // namespace Value
