#pragma once

#include <cstdint>
#include <string>
#include <vector>

// A private directory under the temporary folder (or under a given parent), removed with
// everything in it when the object goes away.
class ScratchDir {
 public:
  explicit ScratchDir(const std::string& parent = "");
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::string& Path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

  // Writes a file below the directory and returns its path.
  std::string Put(const std::string& name, const std::string& content, uint32_t mode = 0644) const;

 private:
  std::string path_;
};

std::string ReadWhole(const std::string& path);

// A path and the status that opening it for reading gives.
struct PathCase {
  std::string path;
  int32_t expected;
};

// Paths that no open for reading accepts: empty, a directory, a FIFO (made in the directory),
// a missing file.
std::vector<PathCase> UnreadablePaths(const ScratchDir& dir);
