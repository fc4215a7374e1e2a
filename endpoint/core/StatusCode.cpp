#include "StatusCode.h"

#include <array>
#include <cstddef>

namespace {

constexpr int32_t kLowestCode = -331;

// Indexed by the negated code, so the lookup is one bounds check and one load.
constexpr std::array<const char*, -kLowestCode + 1> BuildTable() {
  std::array<const char*, -kLowestCode + 1> table{};
#define X(name, code, text) \
  if ((code) <= 0 && (code) >= kLowestCode) table[-(code)] = text;
#include "StatusCodes.inc"
#undef X
  return table;
}

constexpr auto kNames = BuildTable();

}  // namespace

const char* StatusCode::GetName(int32_t code) {
  if (code <= 0 && code >= kLowestCode) {
    const char* name = kNames[static_cast<size_t>(-code)];
    return name ? name : "Unknown error";
  }
  switch (code) {
    case Warning:
      return "Warning";
    case PartialEventingFailure:
      return "Partial eventing failure";
    case WarningNotFound:
      return "Warning not found";
    default:
      return "Unknown error";
  }
}
