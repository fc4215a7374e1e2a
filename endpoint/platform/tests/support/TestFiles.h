#pragma once

#include <string>
#include <string_view>

// A scratch folder under the system's temporary folder, removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& Path() const { return path_; }
  // Writes the file at the relative path, making its parent folders; returns the full path.
  std::string Write(std::string_view relative, std::string_view content) const;

 private:
  std::string path_;
};

std::string DataPath(std::string_view relative);
