#pragma once

#include <string>

#include "Value.h"

// Shared between the files of this library only.
namespace Value {

void AppendJsonDouble(std::string& out, double value);

// A stored Map value always has an entry table, so that handles on it stay live views.
Map* AsMap(const Ptr& value);

}  // namespace Value
