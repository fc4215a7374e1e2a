#pragma once

#include <fcntl.h>
#include <linux/loop.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

extern char** environ;

// A file system mounted for one test inside the caller's private mount namespace: a tmpfs, or a
// small ext4 image of the test's own folder attached to a free loop device. The loop device is
// attached with autoclear, so it goes with the mount even when the process is killed; Unmount
// detaches it as well.
class PrivateVolume {
 public:
  static constexpr uint64_t kImageBytes = 8u << 20;

  // Mounts a file system of the type ("tmpfs" or "ext4") at folder/volume; the image, when one is
  // made, stays beside it. An empty text is success, otherwise why it could not be mounted.
  std::string Mount(const std::string& type, const std::string& folder) {
    folder_ = folder;
    target_ = folder + "/volume";
    if (mkdir(target_.c_str(), 0755) != 0) return "mount point: " + std::string(strerror(errno));
    if (type == "tmpfs") {
      if (mount("quarantine-test", target_.c_str(), "tmpfs", 0, "mode=0755") != 0)
        return "tmpfs: " + std::string(strerror(errno));
      mounted_ = true;
      return {};
    }
    if (type != "ext4") return "unknown file system " + type;
    std::string reason = MakeImage();
    if (reason.empty()) reason = Attach();
    if (!reason.empty()) return reason;
    if (mount(device_.c_str(), target_.c_str(), "ext4", 0, nullptr) != 0)
      return "mounting " + device_ + ": " + strerror(errno);
    mounted_ = true;
    return {};
  }

  const std::string& Path() const { return target_; }

  void Unmount() {
    if (mounted_ && umount2(target_.c_str(), 0) != 0) umount2(target_.c_str(), MNT_DETACH);
    mounted_ = false;
    if (loop_ >= 0) {
      ioctl(loop_, LOOP_CLR_FD, 0);
      close(loop_);
      loop_ = -1;
    }
    if (!node_.empty()) unlink(node_.c_str());
    if (!folder_.empty()) unlink((folder_ + "/image").c_str());
    if (!target_.empty()) rmdir(target_.c_str());
    node_.clear();
    target_.clear();
  }

  ~PrivateVolume() { Unmount(); }

 private:
  std::string MakeImage() {
    const std::string image = folder_ + "/image";
    const int fd = open(image.c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0) return "image: " + std::string(strerror(errno));
    const bool sized = ftruncate(fd, kImageBytes) == 0;
    close(fd);
    if (!sized) return "image size: " + std::string(strerror(errno));
    const char* argv[] = {"mkfs.ext4", "-q", "-F", image.c_str(), nullptr};
    // Found where Debian puts it even when the caller's PATH has no sbin.
    std::string path = "PATH=/usr/sbin:/sbin:/usr/bin:/bin";
    char* envp[] = {path.data(), nullptr};
    pid_t tool = 0;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    const int spawned = posix_spawnp(&tool, argv[0], &actions, nullptr,
                                     const_cast<char* const*>(argv), envp);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return "mkfs.ext4 (e2fsprogs) cannot run: " + std::string(strerror(spawned));
    int status = 0;
    while (waitpid(tool, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "mkfs.ext4 failed on the image";
    return {};
  }

  // Another process may take the free device between the query and the attach; the next free
  // one is tried then.
  std::string Attach() {
    const int control = open("/dev/loop-control", O_RDWR | O_CLOEXEC);
    if (control < 0) return "/dev/loop-control: " + std::string(strerror(errno));
    const int image = open((folder_ + "/image").c_str(), O_RDWR | O_CLOEXEC);
    std::string reason = image < 0 ? "image: " + std::string(strerror(errno)) : "";
    for (int attempt = 0; reason.empty() && attempt < 16; ++attempt) {
      const int number = ioctl(control, LOOP_CTL_GET_FREE);
      if (number < 0) {
        reason = "no free loop device: " + std::string(strerror(errno));
        break;
      }
      reason = OpenDevice(number);
      if (!reason.empty()) break;
      const int error = Configure(image);
      if (error == 0) break;
      close(loop_);
      loop_ = -1;
      if (!node_.empty()) unlink(node_.c_str());
      node_.clear();
      if (error != EBUSY) reason = "attaching " + device_ + ": " + strerror(error);
    }
    if (reason.empty() && loop_ < 0) reason = "every free loop device was taken meanwhile";
    if (image >= 0) close(image);
    close(control);
    return reason;
  }

  // The device node of the number, made in the test's folder when /dev has none for it.
  std::string OpenDevice(int number) {
    device_ = "/dev/loop" + std::to_string(number);
    loop_ = open(device_.c_str(), O_RDWR | O_CLOEXEC);
    if (loop_ < 0 && errno == ENOENT) {
      node_ = folder_ + "/loop";
      if (mknod(node_.c_str(), S_IFBLK | 0600, makedev(7, static_cast<unsigned>(number))) != 0) {
        const std::string reason = "loop device node: " + std::string(strerror(errno));
        node_.clear();
        return reason;
      }
      device_ = node_;
      loop_ = open(device_.c_str(), O_RDWR | O_CLOEXEC);
    }
    if (loop_ < 0) return "opening " + device_ + ": " + strerror(errno);
    return {};
  }

  // 0 or the error; kernels without LOOP_CONFIGURE take the older two calls.
  int Configure(int image) {
    loop_config config;
    memset(&config, 0, sizeof config);
    config.fd = static_cast<uint32_t>(image);
    config.info.lo_flags = LO_FLAGS_AUTOCLEAR;
    if (ioctl(loop_, LOOP_CONFIGURE, &config) == 0) return 0;
    if (errno != EINVAL && errno != ENOTTY) return errno;
    if (ioctl(loop_, LOOP_SET_FD, image) != 0) return errno;
    loop_info64 info;
    memset(&info, 0, sizeof info);
    info.lo_flags = LO_FLAGS_AUTOCLEAR;
    if (ioctl(loop_, LOOP_SET_STATUS64, &info) == 0) return 0;
    const int error = errno;
    ioctl(loop_, LOOP_CLR_FD, 0);
    return error;
  }

  std::string folder_;
  std::string target_;
  std::string device_;
  std::string node_;
  int loop_ = -1;
  bool mounted_ = false;
};
