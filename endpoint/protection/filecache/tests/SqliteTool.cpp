#include "SqliteTool.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>

bool SqliteTool::Available() { return access("/usr/bin/sqlite3", X_OK) == 0; }

std::string SqliteTool::Run(const std::string& database, const std::string& statements) {
  const std::string script = "/tmp/nv-sqlite-tool-" + std::to_string(getpid()) + ".sql";
  FILE* file = std::fopen(script.c_str(), "w");
  if (file == nullptr) return "<no script>";
  std::fputs(statements.c_str(), file);
  std::fclose(file);
  const std::string command =
      "/usr/bin/sqlite3 -batch '" + database + "' < '" + script + "' 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  std::string out;
  if (pipe != nullptr) {
    char chunk[4096];
    size_t got;
    while ((got = std::fread(chunk, 1, sizeof chunk, pipe)) > 0) out.append(chunk, got);
    pclose(pipe);
  }
  unlink(script.c_str());
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

SqliteTool::SqliteTool(const std::string& database) {
  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) != 0) return;
  if (pipe2(out, O_CLOEXEC) != 0) {
    close(in[0]);
    close(in[1]);
    return;
  }
  pid_ = fork();
  if (pid_ == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(out[1], 2);
    execl("/usr/bin/sqlite3", "sqlite3", "-batch", database.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  input_ = in[1];
  output_ = out[0];
}

SqliteTool::~SqliteTool() {
  if (input_ >= 0) close(input_);
  if (output_ >= 0) close(output_);
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
}

bool SqliteTool::SendAndWait(const std::string& statements, const std::string& marker) {
  if (input_ < 0) return false;
  const std::string text = statements + "\nSELECT '" + marker + "';\n";
  if (write(input_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) return false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::string seen;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd ready{output_, POLLIN, 0};
    if (poll(&ready, 1, 100) <= 0) continue;
    char chunk[512];
    const ssize_t got = read(output_, chunk, sizeof chunk);
    if (got <= 0) return false;
    seen.append(chunk, static_cast<size_t>(got));
    if (seen.find(marker) != std::string::npos) return true;
  }
  return false;
}
