#include "SidecarKeyCache.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/statfs.h>

#include <cerrno>
#include <cstring>

#include "HostPaths.h"
#include "QuarantineMetadata.h"
#include "System.h"
#include "TraceStatus.h"

namespace {

// What the host key is derived from, as host paths. DMI and hypervisor ids come first, then the
// mount tables that name the root device, its disk links, and the machine id as the last resort.
const char* const kSidecarKeyInputs[] = {
    "/sys/class/dmi/id/product_uuid",
    "/sys/devices/virtual/dmi/id/product_uuid",
    "/sys/hypervisor/uuid",
    "/sys/devices/virtual/dmi/id/board_asset_tag",
    "/etc/mtab",
    "/proc/mounts",
    "/dev/disk/by-uuid",
    "/dev/disk/by-partuuid",
    "/etc/machine-id",
};

}  // namespace

SidecarKeyCache::Fingerprint SidecarKeyCache::TakeFingerprint() {
  Fingerprint fingerprint;
  fingerprint.root = HostPaths::GetRoot();
  fingerprint.input = System::GetHostKeyInput();
  fingerprint.input.sensitive = true;
  fingerprint.files.reserve(sizeof kSidecarKeyInputs / sizeof kSidecarKeyInputs[0]);
  for (const char* input : kSidecarKeyInputs) {
    InputStatus entry;
    struct stat st;
    if (stat(HostPaths::Get(input).c_str(), &st) != 0) {
      entry.error = errno;
    } else {
      entry.device = st.st_dev;
      entry.inode = st.st_ino;
      entry.mode = st.st_mode;
      entry.size = st.st_size;
      entry.modifiedSeconds = st.st_mtim.tv_sec;
      entry.modifiedNanoseconds = st.st_mtim.tv_nsec;
      entry.changedSeconds = st.st_ctim.tv_sec;
      entry.changedNanoseconds = st.st_ctim.tv_nsec;
    }
    fingerprint.files.push_back(entry);
  }
  return fingerprint;
}

bool SidecarKeyCache::SameFingerprint(const Fingerprint& a, const Fingerprint& b) {
  return a.root == b.root && a.input.GetSize() == b.input.GetSize() &&
         (a.input.GetSize() == 0 ||
          memcmp(a.input.GetData(), b.input.GetData(), a.input.GetSize()) == 0) &&
         a.files == b.files;
}

// A procfs mount table looks the same to stat whatever is mounted, so its own change event is
// asked for; a fixture's table is a plain file that stat covers.
void SidecarKeyCache::WatchMountTable() {
  mounts_.Close();
  const int fd = open(HostPaths::Get("/proc/self/mounts").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  mounts_.Attach(fd);
  struct statfs figures;
  if (fstatfs(fd, &figures) != 0 || figures.f_type != PROC_SUPER_MAGIC) mounts_.Close();
}

bool SidecarKeyCache::MountTableChanged() {
  if (!mounts_.IsOpen()) return false;
  struct pollfd watch = {mounts_.Descriptor(), POLLPRI, 0};
  if (poll(&watch, 1, 0) < 0) return true;
  return (watch.revents & (POLLPRI | POLLERR | POLLNVAL)) != 0;
}

StatusCode SidecarKeyCache::Get(Buffer& key) {
  const bool mountsChanged = MountTableChanged();
  Fingerprint now = TakeFingerprint();
  if (!valid_ || mountsChanged || !SameFingerprint(now, fingerprint_)) {
    valid_ = false;
    WatchMountTable();
    Buffer derived;
    StatusCode status = QuarantineMetadata::SidecarKey(derived);
    if (status != StatusCode::Success) NV_RETURN_TRACED(status);
    ++derivations_;
    key_ = std::move(derived);
    key_.sensitive = true;
    fingerprint_ = std::move(now);
    valid_ = true;
  }
  key = key_;
  key.sensitive = true;
  return StatusCode::Success;
}
