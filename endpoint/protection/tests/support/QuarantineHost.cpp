#include "support/QuarantineHost.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "Hash.h"
#include "HostPaths.h"

QuarantineHost::QuarantineHost() : previous_(HostPaths::GetRoot()) {
  mkdir((root_ / "etc").c_str(), 0755);
  mkdir((root_ / "proc").c_str(), 0755);
  SetMachineId("5d41402abc4b2a76b9719d911017c592");
  SetMounts({});
  HostPaths::SetRoot(root_.Path());
}

QuarantineHost::~QuarantineHost() { HostPaths::SetRoot(previous_); }

void QuarantineHost::SetMachineId(const std::string& id) {
  unlink((root_ / "etc/machine-id").c_str());
  root_.Put("etc/machine-id", id + "\n");
}

void QuarantineHost::SetMounts(const std::vector<std::pair<std::string, std::string>>& mounts) {
  std::string table;
  for (const auto& [directory, type] : mounts) table += type + " " + directory + " " + type + " rw 0 0\n";
  for (const char* name : {"etc/mtab", "proc/mounts"}) {
    unlink((root_ / name).c_str());
    root_.Put(name, table);
  }
}

std::shared_ptr<Value::Map> MakeQuarantineAlert(const std::string& path,
                                                const std::string& sha256) {
  auto alert = std::make_shared<Value::Map>();
  alert->SetAtPath("event.kind", true, "alert");
  alert->SetAtPath("file.path", true, path);
  if (!sha256.empty()) alert->SetAtPath("file.hash.sha256", true, sha256);
  return alert;
}

std::string Sha256OfText(const std::string& content) {
  DigestSet digests;
  Hash::ComputeDigests(content.data(), content.size(), digests, false, false, true);
  return digests.sha256;
}

FileIdentity IdentityOfPath(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
  return {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}
