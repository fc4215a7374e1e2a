#pragma once

#include <string>
#include <vector>

// The lines of a file without their line breaks; none for a missing file.
std::vector<std::string> ReadLines(const std::string& path);
