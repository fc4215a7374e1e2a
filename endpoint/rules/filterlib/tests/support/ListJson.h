#pragma once

#include <string>

#include "Value.h"

// The map of a JSON text; a text that does not parse fails the test.
Value::Map Json(const std::string& text);
