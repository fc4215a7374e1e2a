// Serves the artifacts of a local run on 127.0.0.1 and runs a program beside them:
//   artifact-server --port N --artifacts DIR --key-out PATH [--sign-key KEPT] [--drip TARGET]
//                   [--etag ETAG] -- PROGRAM [ARGS...]
//   artifact-server --artifacts DIR --sign-key KEPT --package-out OUT
// The global set is signed with a key made at start, whose public half goes to PATH for the
// policy to name; with --sign-key the key pair is read from KEPT, or made and kept there (0600)
// when KEPT is missing, so that a configuration stored by an earlier run still names the signing
// key. User artifacts are served unencoded under /u/, as the policy's manifest names them. With
// --drip the body of TARGET (such as /manifest.zip) goes out at one byte a second, as from a
// stalled server; --etag names the global manifest's ETag ("run-1"), so that a run can offer a
// manifest the service has not seen yet. The server stops when the program ends and exits with
// its status. With --package-out the global set is written into OUT as an install package holds
// it, signed with the kept key, and nothing runs.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "support/ArtifactServer.h"

namespace {

volatile sig_atomic_t gRunServerChild = -1;

void ForwardTermination(int signal) {
  if (gRunServerChild > 0) kill(static_cast<pid_t>(gRunServerChild), signal);
}

bool WriteKeyFile(const std::string& path, const std::string& pem) {
  const std::string::size_type slash = path.rfind('/');
  if (slash != std::string::npos && slash > 0) {
    const std::string dir = path.substr(0, slash);
    if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return false;
  }
  const std::string temporary = path + ".new";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << pem;
    if (!out.flush()) return false;
  }
  return rename(temporary.c_str(), path.c_str()) == 0;
}

int Usage() {
  fprintf(stderr,
          "usage: artifact-server --port N --artifacts DIR --key-out PATH [--sign-key KEPT] "
          "[--drip TARGET] [--etag ETAG] -- PROGRAM [ARGS...]\n"
          "       artifact-server --artifacts DIR --sign-key KEPT --package-out OUT\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  unsigned long port = 0;
  std::string dir;
  std::string keyPath;
  std::string keptKeyPath;
  std::string packageOut;
  std::string drip;
  std::string etag = "run-1";
  int first = -1;
  for (int i = 1; i < argc; ++i) {
    const std::string option = argv[i];
    if (option == "--") {
      first = i + 1;
      break;
    }
    if (i + 1 >= argc) return Usage();
    if (option == "--port") {
      char* end = nullptr;
      port = strtoul(argv[++i], &end, 10);
      if (*end != '\0' || port == 0 || port > 65535) return Usage();
    } else if (option == "--artifacts") {
      dir = argv[++i];
    } else if (option == "--key-out") {
      keyPath = argv[++i];
    } else if (option == "--etag") {
      etag = argv[++i];
    } else if (option == "--drip") {
      drip = argv[++i];
    } else if (option == "--sign-key") {
      keptKeyPath = argv[++i];
      if (keptKeyPath.empty()) return Usage();
    } else if (option == "--package-out") {
      packageOut = argv[++i];
      if (packageOut.empty()) return Usage();
    } else {
      return Usage();
    }
  }
  if (!packageOut.empty()) {
    if (first >= 0 || port != 0 || !keyPath.empty() || dir.empty() || keptKeyPath.empty())
      return Usage();
    ManifestKey key;
    std::string error;
    if (!RunArtifacts::KeptKey(keptKeyPath, 4096, key, error) ||
        !RunArtifacts::WritePackageFiles(dir, key, packageOut, error)) {
      fprintf(stderr, "artifact-server: %s\n", error.c_str());
      return 1;
    }
    return 0;
  }
  if (first < 0 || first >= argc || port == 0 || dir.empty() || keyPath.empty()) return Usage();

  std::unique_ptr<ArtifactServer> server;
  try {
    server = std::make_unique<ArtifactServer>(false, static_cast<uint16_t>(port));
  } catch (const std::exception& error) {
    fprintf(stderr, "artifact-server: cannot listen on 127.0.0.1:%lu: %s\n", port, error.what());
    return 1;
  }
  ManifestKey key;
  std::string keyError;
  if (keptKeyPath.empty()) {
    key = ArtifactTestKit::MakeKey(4096);
  } else if (!RunArtifacts::KeptKey(keptKeyPath, 4096, key, keyError)) {
    fprintf(stderr, "artifact-server: %s\n", keyError.c_str());
    return 1;
  }
  RunArtifacts::Serve(*server, dir, key, etag);
  if (!drip.empty()) server->SetDrip(drip, 1000);
  if (!WriteKeyFile(keyPath, key.publicPem)) {
    fprintf(stderr, "artifact-server: cannot write %s: %s\n", keyPath.c_str(), strerror(errno));
    return 1;
  }
  fprintf(stderr, "artifact-server: serving %s on %s\n", dir.c_str(), server->Url().c_str());

  // Ctrl-C reaches the whole foreground group; a termination sent to this process alone is
  // passed on, so the program can stop in order before the server goes.
  signal(SIGINT, SIG_IGN);
  signal(SIGTERM, ForwardTermination);
  signal(SIGHUP, ForwardTermination);
  const pid_t child = fork();
  if (child < 0) return 1;
  if (child == 0) {
    signal(SIGINT, SIG_DFL);
    signal(SIGTERM, SIG_DFL);
    signal(SIGHUP, SIG_DFL);
    execvp(argv[first], argv + first);
    fprintf(stderr, "artifact-server: cannot run %s: %s\n", argv[first], strerror(errno));
    _exit(127);
  }
  gRunServerChild = child;
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}
