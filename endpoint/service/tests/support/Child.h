#pragma once

#include <sys/types.h>

#include <functional>
#include <string>

// A forked child that runs a body with its standard output and error going to a pipe the
// parent reads; the body's result is the child's exit status.
class Child {
 public:
  explicit Child(const std::function<int()>& body);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Reads output until it holds the text; false when the child ends or the time runs out first.
  bool WaitForText(const std::string& text, int timeoutMs = 20000);
  void Signal(int signal);
  // Reads until the child closes its output and has ended; kills it after the time.
  void Finish(int timeoutMs = 30000);

  pid_t Pid() const { return pid_; }
  bool Exited() const { return exited_; }
  int ExitStatus() const { return exitStatus_; }
  int TermSignal() const { return termSignal_; }
  bool TimedOut() const { return timedOut_; }
  const std::string& Output() const { return output_; }
  // Where each text first appears in the output; npos when it does not.
  size_t Find(const std::string& text) const { return output_.find(text); }

 private:
  bool ReadSome(int timeoutMs);

  pid_t pid_ = -1;
  int fd_ = -1;
  bool finished_ = false;
  bool exited_ = false;
  int exitStatus_ = -1;
  int termSignal_ = 0;
  bool timedOut_ = false;
  std::string output_;
};
