#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Hash.h"
#include "HostPaths.h"
#include "Value.h"
#include "support/ScratchDir.h"

// Header only, so that no support library of this folder needs core's test support linked in.

// A host tree for quarantine tests: a fixed machine id (so sidecar keys are stable) and mount
// tables (/etc/mtab and /proc/mounts) that list only what the test names. HostPaths points at it
// while the object lives.
class QuarantineHost {
 public:
  QuarantineHost() : previous_(HostPaths::GetRoot()) {
    mkdir((root_ / "etc").c_str(), 0755);
    mkdir((root_ / "proc").c_str(), 0755);
    SetMachineId("5d41402abc4b2a76b9719d911017c592");
    SetMounts({});
    HostPaths::SetRoot(root_.Path());
  }
  ~QuarantineHost() { HostPaths::SetRoot(previous_); }
  QuarantineHost(const QuarantineHost&) = delete;
  QuarantineHost& operator=(const QuarantineHost&) = delete;

  // Mount directory and file-system type, in table order (empty: an empty table).
  void SetMounts(const std::vector<std::pair<std::string, std::string>>& mounts) {
    std::string table;
    for (const auto& [directory, type] : mounts)
      table += type + " " + directory + " " + type + " rw 0 0\n";
    for (const char* name : {"/etc/mtab", "/proc/mounts"}) PutHostFile(name, table);
  }
  void SetMachineId(const std::string& id) { PutHostFile("/etc/machine-id", id + "\n"); }
  // Replaces a host file the way an installer does (a new file renamed over the old one, so a
  // reader never sees half of it), making its folders first.
  void PutHostFile(const std::string& hostPath, const std::string& content) {
    const std::filesystem::path target = root_.Path() + hostPath;
    std::filesystem::create_directories(target.parent_path());
    const std::string fresh = root_.Put(hostPath.substr(1) + ".new", content);
    ASSERT_EQ(rename(fresh.c_str(), target.c_str()), 0) << hostPath;
  }

 private:
  ScratchDir root_;
  std::string previous_;
};

// A file-score alert for a path with the file's SHA-256 (an empty text leaves it out).
inline std::shared_ptr<Value::Map> MakeQuarantineAlert(const std::string& path,
                                                       const std::string& sha256) {
  auto alert = std::make_shared<Value::Map>();
  alert->SetAtPath("event.kind", true, "alert");
  alert->SetAtPath("file.path", true, path);
  if (!sha256.empty()) alert->SetAtPath("file.hash.sha256", true, sha256);
  return alert;
}

inline std::string Sha256OfText(const std::string& content) {
  DigestSet digests;
  Hash::ComputeDigests(content.data(), content.size(), digests, false, false, true);
  return digests.sha256;
}

struct FileIdentity {
  uint64_t device = 0;
  uint64_t inode = 0;
};
// The device and inode of what is at the path now (not following a final link).
inline FileIdentity IdentityOfPath(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
  return {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}
