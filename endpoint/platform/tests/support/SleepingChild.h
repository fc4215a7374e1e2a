#pragma once

#include <sys/types.h>

#include <string>

// A child process running sleep, killed and reaped when the object goes away. With an
// executable given, that copy of sleep is run instead.
class SleepingChild {
 public:
  explicit SleepingChild(const std::string& executable = "");
  ~SleepingChild();
  SleepingChild(const SleepingChild&) = delete;
  SleepingChild& operator=(const SleepingChild&) = delete;

  pid_t Pid() const { return pid_; }
  // Waits until the child runs the executable (its exe link names it); false after 5 s.
  bool WaitUntilRunning() const;
  // Kills and reaps the child now.
  void Stop();
  // Reaps the child once it has ended; its wait status.
  int WaitForExit();

 private:
  std::string executable_;
  pid_t pid_ = -1;
};

// The sleep program of this machine.
std::string SleepPath();
