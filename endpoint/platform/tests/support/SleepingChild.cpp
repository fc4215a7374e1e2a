#include "support/SleepingChild.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <thread>

std::string SleepPath() {
  for (const char* path : {"/usr/bin/sleep", "/bin/sleep"})
    if (access(path, X_OK) == 0) return path;
  return "";
}

SleepingChild::SleepingChild(const std::string& executable)
    : executable_(executable.empty() ? SleepPath() : executable) {
  pid_ = fork();
  if (pid_ == 0) {
    execl(executable_.c_str(), "sleep", "600", static_cast<char*>(nullptr));
    _exit(127);
  }
}

SleepingChild::~SleepingChild() { Stop(); }

bool SleepingChild::WaitUntilRunning() const {
  const std::string link = "/proc/" + std::to_string(pid_) + "/exe";
  char target[PATH_MAX];
  for (int i = 0; i < 500; ++i) {
    const ssize_t length = readlink(link.c_str(), target, sizeof target - 1);
    if (length > 0 && std::string(target, static_cast<size_t>(length)) == executable_)
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

void SleepingChild::Stop() {
  if (pid_ <= 0) return;
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

int SleepingChild::WaitForExit() {
  int status = 0;
  if (pid_ > 0 && waitpid(pid_, &status, 0) == pid_) pid_ = -1;
  return status;
}
