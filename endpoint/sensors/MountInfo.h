#pragma once

#include <set>
#include <string>
#include <vector>

#include "StatusCode.h"

// One line of a mountinfo file. The raw line is its identity.
struct MountInfo {
  std::string line;
  std::string mountId;
  std::string parentId;
  std::string majorMinor;
  std::string root;
  std::string mountPoint;
  std::string mountOptions;
  std::vector<std::string> optionalFields;
  std::string fsType;
  std::string source;
  std::string superOptions;
  bool parsed = false;

  StatusCode Parse();
  // The path marked and named in messages; empty before a successful Parse.
  std::string GetMountPath() const;

  bool operator==(const MountInfo& other) const { return line == other.line; }
  bool operator<(const MountInfo& other) const { return line < other.line; }
};

// Which file-system types the capture marks.
struct FilesystemLists {
  bool ignoreUnknownFilesystems = false;
  std::set<std::string> monitored;
  std::set<std::string> ignored;

  static const std::set<std::string>& DefaultMonitored();
  static const std::set<std::string>& DefaultIgnored();

  // useDefaultMonitored is false under the QA switch that drops the default monitored list.
  bool IsIgnored(const std::string& type, bool useDefaultMonitored) const;
};
