#pragma once

#include <filesystem>

namespace PathLib {

// The path made of the non-empty components of a path, so that "/a/b/" and "/a/b" compare equal.
std::filesystem::path WithoutEmptyComponents(const std::filesystem::path& path);

}  // namespace PathLib
