#pragma once

#include <string>

#include "Value.h"

// The map of a JSON text; a text that does not parse fails the test.
Value::Map Json(const std::string& text);

// One entry of a simple filter as its artifact writes it; value is JSON text.
std::string Entry(const std::string& field, const std::string& type, const std::string& value,
                  const char* op = "included");
