// The way back from a private mount namespace to the one the test started in.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

class HostNamespace {
 public:
  HostNamespace()
      : namespace_(open("/proc/self/ns/mnt", O_RDONLY | O_CLOEXEC)),
        root_(open("/", O_PATH | O_DIRECTORY | O_CLOEXEC)),
        cwd_(open(".", O_PATH | O_DIRECTORY | O_CLOEXEC)) {}
  ~HostNamespace() {
    for (int fd : {namespace_, root_, cwd_})
      if (fd >= 0) close(fd);
  }
  HostNamespace(const HostNamespace&) = delete;
  HostNamespace& operator=(const HostNamespace&) = delete;

  bool Ok() const { return namespace_ >= 0 && root_ >= 0 && cwd_ >= 0; }
  // setns puts the root and the working folder at the namespace's own: inside a chroot that is
  // not the root the test ran in, so both are put back.
  bool Return() const {
    return setns(namespace_, CLONE_NEWNS) == 0 && fchdir(root_) == 0 && chroot(".") == 0 &&
           fchdir(cwd_) == 0;
  }

 private:
  int namespace_;
  int root_;
  int cwd_;
};
