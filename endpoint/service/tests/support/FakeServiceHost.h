#pragma once

#include <sys/types.h>

#include <initializer_list>
#include <string>
#include <vector>

std::string SvcRead(const std::string& path);
void SvcWrite(const std::string& path, const std::string& text, mode_t mode = 0644);
// Each folder below the root, with its missing parents, 0755.
void SvcMakeDirs(const std::string& root, std::initializer_list<const char*> dirs);

// A host root with fake service tools: each logs its name and arguments to tools.log, prints
// the file "listing" for a list command, succeeds at "is-active" from the call that the file
// "active-on" names (never without it) and exits with the code in "<tool>.exit" (default 0).
// manager: "systemd", "upstart", "openrc" or anything else for none. The host paths point at
// the root while the object lives.
struct FakeServiceHost {
  FakeServiceHost(const std::string& tmp, const char* manager);
  ~FakeServiceHost();
  FakeServiceHost(const FakeServiceHost&) = delete;
  FakeServiceHost& operator=(const FakeServiceHost&) = delete;
  std::vector<std::string> Calls() const;
  void ClearCalls() const;
  std::string root;
};
