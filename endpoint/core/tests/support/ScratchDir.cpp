#include "support/ScratchDir.h"

#include "StatusCode.h"

#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace {

int RemoveOne(const char* path, const struct stat*, int type, struct FTW*) {
  if (type == FTW_DP) {
    chmod(path, 0700);
    rmdir(path);
  } else {
    unlink(path);
  }
  return 0;
}

}  // namespace

ScratchDir::ScratchDir(const std::string& parent) {
  std::string base = parent;
  if (base.empty()) {
    const char* tmp = getenv("TMPDIR");
    base = tmp && *tmp ? tmp : "/tmp";
  }
  std::vector<char> name(base.begin(), base.end());
  const std::string suffix = "/nvtest.XXXXXX";
  name.insert(name.end(), suffix.begin(), suffix.end());
  name.push_back('\0');
  if (!mkdtemp(name.data())) throw std::runtime_error("mkdtemp failed below " + base);
  path_ = name.data();
}

ScratchDir::~ScratchDir() { nftw(path_.c_str(), RemoveOne, 16, FTW_DEPTH | FTW_PHYS); }

std::string ScratchDir::Put(const std::string& name, const std::string& content,
                            uint32_t mode) const {
  const std::string path = *this / name;
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
  if (fd < 0) throw std::runtime_error("cannot create " + path);
  const ssize_t written = write(fd, content.data(), content.size());
  close(fd);
  if (written != static_cast<ssize_t>(content.size())) throw std::runtime_error("short write");
  return path;
}

std::string ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::vector<PathCase> UnreadablePaths(const ScratchDir& dir) {
  const std::string fifo = dir / "unreadable-fifo";
  if (mkfifo(fifo.c_str(), 0600) != 0 && errno != EEXIST)
    throw std::runtime_error("mkfifo failed");
  return {
      {"", StatusCode::InvalidParameter},
      {dir.Path(), StatusCode::InvalidType},
      {fifo, StatusCode::InvalidType},
      {dir / "missing", StatusCode::ExternalFailure},
  };
}
