#pragma once

#include <string>

#include "Value.h"

// A policy document whose only input carries `body` as its linux section.
Value::Map LinuxSection(const std::string& body);
