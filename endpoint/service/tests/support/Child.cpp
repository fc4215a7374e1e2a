#include "support/Child.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define NORVANE_CHILD_UNDER_TSAN 1
#endif
#endif

namespace {

#ifdef NORVANE_CHILD_UNDER_TSAN
size_t ChildTaskCount() {
  size_t count = 0;
  if (DIR* dir = opendir("/proc/self/task")) {
    while (const dirent* entry = readdir(dir))
      if (entry->d_name[0] != '.') ++count;
    closedir(dir);
  }
  return count;
}
#endif

// ThreadSanitizer kills a child that starts threads after a fork from a multi-threaded process,
// so the threads an earlier test is still ending get three seconds to go first.
void WaitForThreadsOfEarlierTests() {
#ifdef NORVANE_CHILD_UNDER_TSAN
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (ChildTaskCount() > 1 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
#endif
}

}  // namespace

Child::Child(const std::function<int()>& body) {
  int fds[2];
  if (pipe(fds) != 0) abort();
  WaitForThreadsOfEarlierTests();
  fflush(stdout);
  fflush(stderr);
  pid_ = fork();
  if (pid_ < 0) abort();
  if (pid_ == 0) {
    close(fds[0]);
    dup2(fds[1], 1);
    dup2(fds[1], 2);
    close(fds[1]);
    const int status = body();
    fflush(stdout);
    fflush(stderr);
    _exit(status & 0xff);
  }
  close(fds[1]);
  fd_ = fds[0];
}

Child::~Child() {
  if (!finished_) {
    kill(pid_, SIGKILL);
    Finish(5000);
  }
  if (fd_ >= 0) close(fd_);
}

bool Child::ReadSome(int timeoutMs) {
  if (fd_ < 0) return false;
  pollfd p{fd_, POLLIN, 0};
  if (poll(&p, 1, timeoutMs) <= 0) return true;
  char buffer[4096];
  const ssize_t n = read(fd_, buffer, sizeof buffer);
  if (n <= 0) {
    close(fd_);
    fd_ = -1;
    return false;
  }
  output_.append(buffer, static_cast<size_t>(n));
  return true;
}

bool Child::WaitForText(const std::string& text, int timeoutMs) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (output_.find(text) == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    if (!ReadSome(static_cast<int>(left.count()))) return output_.find(text) != std::string::npos;
  }
  return true;
}

void Child::Signal(int signal) { kill(pid_, signal); }

void Child::Finish(int timeoutMs) {
  if (finished_) return;
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (fd_ >= 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timedOut_ = true;
      kill(pid_, SIGKILL);
      break;
    }
    ReadSome(static_cast<int>(left.count()));
  }
  int status = 0;
  waitpid(pid_, &status, 0);
  finished_ = true;
  exited_ = WIFEXITED(status);
  exitStatus_ = exited_ ? WEXITSTATUS(status) : -1;
  termSignal_ = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
}
