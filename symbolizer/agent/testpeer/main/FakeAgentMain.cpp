// Starts a program as the management agent would: a start-up message on its standard input,
// then the units of a JSON file (the JSON form of a CheckinExpected) on its check-in stream.
#include <google/protobuf/util/json_util.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <iostream>
#include <sstream>

#include "FakeAgent.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: fake-agent UNITS.json PROGRAM [ARGS...]\n";
    return 2;
  }
  std::ifstream file(argv[1]);
  if (!file) {
    std::cerr << "fake-agent: cannot read " << argv[1] << "\n";
    return 1;
  }
  std::ostringstream text;
  text << file.rdbuf();
  proto::CheckinExpected expected;
  if (const auto status = google::protobuf::util::JsonStringToMessage(text.str(), &expected); !status.ok()) {
    std::cerr << "fake-agent: " << argv[1] << ": " << status.ToString() << "\n";
    return 1;
  }
  signal(SIGPIPE, SIG_IGN);
  agent::testpeer::FakeAgent agent;
  agent.Send(expected);
  proto::StartUpInfo info = agent.StartUpInfo();
  info.add_services(proto::CheckinV2);
  const std::string startUp = info.SerializeAsString();

  int pipeFds[2];
  if (pipe(pipeFds) != 0) return 1;
  const pid_t child = fork();
  if (child < 0) return 1;
  if (child == 0) {
    dup2(pipeFds[0], STDIN_FILENO);
    close(pipeFds[0]);
    close(pipeFds[1]);
    execvp(argv[2], argv + 2);
    std::cerr << "fake-agent: cannot run " << argv[2] << "\n";
    _exit(127);
  }
  close(pipeFds[0]);
  size_t written = 0;
  while (written < startUp.size()) {
    const ssize_t n = write(pipeFds[1], startUp.data() + written, startUp.size() - written);
    if (n <= 0) break;
    written += static_cast<size_t>(n);
  }
  close(pipeFds[1]);
  std::cerr << "fake-agent: serving " << expected.units_size() << " units on " << agent.Address() << "\n";
  int status = 0;
  waitpid(child, &status, 0);
  for (const auto& observed : agent.Observed()) {
    std::string json;
    (void)google::protobuf::util::MessageToJsonString(observed, &json);
    std::cerr << "fake-agent: observed " << json << "\n";
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
