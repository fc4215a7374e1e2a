#pragma once

#include <cstddef>
#include <cstdint>

#include "StatusCode.h"

// Decimal text without sign, blanks or leading zeros (one "-" for the signed form).
StatusCode string_to_u64(const char* text, size_t length, uint64_t* value);
StatusCode string_to_u32(const char* text, size_t length, uint32_t* value);
StatusCode string_to_s64(const char* text, size_t length, int64_t* value);
// Digits with at most one "." and an optional leading "-"; no exponent.
StatusCode string_to_double(const char* text, size_t length, double* value);
