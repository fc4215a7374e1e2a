#pragma once

#include <string>
#include <utility>
#include <vector>

#include "FakeServiceHost.h"

using PackageEntries = std::vector<std::pair<std::string, std::string>>;

// A host for install tests inside a private tmpfs: fake service tools, the install root at
// <tmp>/opt/Norvane/Zivededi/, a mount table that lists only two test volumes, and a vault
// store that follows the install root. Everything points back at the defaults afterwards.
struct InstallHost {
  InstallHost(const std::string& tmp, const char* manager);
  ~InstallHost();
  InstallHost(const InstallHost&) = delete;
  InstallHost& operator=(const InstallHost&) = delete;

  // A zip archive made with libzip holding the entries as named (folders allowed).
  std::string Package(const PackageEntries& entries) const;
  // One entry per row of the file table, every architecture, below "bundle/"; the programs'
  // content is the given text, every other file's "content of <package name>".
  static PackageEntries FullPackage(const std::string& program = "program");
  static PackageEntries Without(PackageEntries entries, const std::string& packageName);

  std::string tmp;
  FakeServiceHost services;
  std::string installRoot;  // with its trailing separator
  std::string vendorRoot;
  std::vector<std::string> volumes;
};
