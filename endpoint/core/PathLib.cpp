#include "PathLib.h"

namespace PathLib {

std::filesystem::path WithoutEmptyComponents(const std::filesystem::path& path) {
  std::filesystem::path result;
  for (const auto& component : path) {
    if (!component.empty()) result /= component;
  }
  return result;
}

}  // namespace PathLib
