#include "support/TextLines.h"

#include <sstream>

#include "support/ScratchDir.h"

std::vector<std::string> ReadLines(const std::string& path) {
  std::vector<std::string> lines;
  std::istringstream stream(ReadWhole(path));
  std::string line;
  while (std::getline(stream, line)) lines.push_back(line);
  return lines;
}
