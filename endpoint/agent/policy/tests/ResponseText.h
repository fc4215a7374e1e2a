#pragma once

#include <string>

#include "Value.h"

// The message recorded for an action ("load_config", "workflow", …) in a response or a
// finished response; "(none)" when the action is not there.
std::string ActionMessage(const Value::Map& response, const std::string& action);
