#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "Error.h"

// Readers and writers of scalar texts. Reader errors name the reading step and quote the text.
namespace kelvara::strconv {

Err ParseBool(std::string_view s, bool& out);
// Base from the prefix ("0x", "0o", "0b", a leading "0"), single underscores between digits.
Err ParseInt(std::string_view s, int64_t& out);
Err ParseUint(std::string_view s, uint64_t& out);
Err ParseFloat(std::string_view s, double& out);
bool IsRangeError(const Err& err);

std::string FormatInt(int64_t v);
std::string FormatUint(uint64_t v);
// Shortest text that reads back to the same float, exponent form outside 1e-4 .. 1e6.
std::string FormatFloat(double v);

// Signed nanosecond counts.
Err ParseDuration(std::string_view s, int64_t& nanos);
std::string FormatDuration(int64_t nanos);

}  // namespace kelvara::strconv
