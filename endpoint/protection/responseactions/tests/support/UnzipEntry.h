#pragma once

#include <cstdio>
#include <string>

// What unzip prints for one entry of an archive opened with the password; empty when the
// password or the entry is wrong.
inline std::string UnzipEntry(const std::string& archive, const std::string& entry,
                              const std::string& password = "quomper") {
  const std::string command =
      "unzip -P '" + password + "' -p '" + archive + "' '" + entry + "' 2>/dev/null";
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return "<no unzip>";
  char block[4096];
  for (size_t got; (got = fread(block, 1, sizeof block, pipe)) > 0;) out.append(block, got);
  pclose(pipe);
  return out;
}
