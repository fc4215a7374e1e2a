#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "StatusCode.h"

// One immutable snapshot of the passwd and group databases, published whole by a refresh:
// readers copy the shared pointer and never see a snapshot being built.
class UserGroupCache {
 public:
  struct UserEntry {
    uint32_t uid = 0;
    std::string name;
    std::string home;
    std::string fullName;
    std::string shell;
    int64_t primaryGid = -1;
  };

  struct GroupEntry {
    uint32_t gid = 0;
    std::string name;
  };

  // A user takes part in at most this many member lists.
  static constexpr size_t kMaxMemberships = 32;

  std::map<uint32_t, std::string> users;
  std::map<uint32_t, std::string> groups;
  std::map<uint32_t, std::set<uint32_t>> memberships;
  std::map<uint32_t, std::string> homes;
  std::map<uint32_t, std::string> fullNames;
  std::map<uint32_t, std::string> shells;
  std::map<uint32_t, uint32_t> primaryGroups;
  std::optional<std::string> passwdSource;
  std::optional<std::string> groupSource;

  static void Refresh();

  static StatusCode GetUserName(uint32_t uid, std::string& name);
  static StatusCode GetGroupName(uint32_t gid, std::string& name);
  // Straight from the system, bypassing the snapshot.
  static StatusCode LookupUserName(uint32_t uid, std::string& name);
  static StatusCode LookupGroupName(uint32_t gid, std::string& name);
  // The groups whose member lists name the user, gid to group name; untouched on failure.
  static StatusCode GetUserGroups(uint32_t uid, std::map<uint32_t, std::string>& groups);
  // Append one entry per cached id in id order.
  static void GetUsers(std::vector<UserEntry>& list);
  static void GetGroups(std::vector<GroupEntry>& list);

  // Set on threads that may neither refresh nor ask the system (the fanotify synchronous
  // consumer): they answer from the snapshot or get NotFound.
  static thread_local bool skipSystemLookups;

  // How the first refresh learns that the process runs in a Kubernetes pod, where the host's
  // files under /mnt/host replace the pod's own name service: Environment::IsInKubernetes,
  // unless a test puts another in (null brings that one back).
  using PodCheck = bool (*)();
  static void SetPodCheck(PodCheck check);

  // Forgets the snapshot and the source choice, so that the next refresh decides again. Tests
  // only: a real process keeps both until it exits.
  static void ResetForTesting();

  // The current snapshot: empty until the first refresh.
  static std::shared_ptr<const UserGroupCache> Current();

 private:
  static StatusCode TakeSnapshot(std::shared_ptr<const UserGroupCache>& snapshot);
};
