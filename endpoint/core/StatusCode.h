#pragma once

#include <cstdint>

// The agent's failure vocabulary: 0 is success, every failure a negative code, results go
// through out-parameters. Codes below -9999 are warnings rather than failures.
struct StatusCode {
#define X(name, code, text) static constexpr int32_t name = code;
#include "StatusCodes.inc"
#undef X

  constexpr StatusCode() = default;
  constexpr StatusCode(int32_t code) : value(code) {}
  constexpr operator int32_t() const { return value; }

  // A fixed English text in static storage; "Unknown error" for any code not in the table.
  static const char* GetName(int32_t code);

  static constexpr bool IsWarning(int32_t code) { return code < -9999; }

  int32_t value = 0;
};
