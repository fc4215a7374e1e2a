#include "TransactionStore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <vector>

#include "File.h"
#include "InstallPaths.h"
#include "Log.h"
#include "ResponseActionTransaction.h"
#include "TraceStatus.h"
#include "Value.h"

namespace ResponseActions {

namespace {

constexpr const char* kStateFile = "state.json";
constexpr const char* kStateCopy = "state.json.1";

// 0 made, EEXIST when something is there already, else the error.
int MakeOneDirectory(const std::string& path, bool withParents) {
  if (withParents) {
    std::error_code error;
    const std::filesystem::path parent = std::filesystem::path(path).parent_path();
    std::filesystem::create_directories(parent, error);
    if (error) return error.value();
  }
  return mkdir(path.c_str(), 0700) == 0 ? 0 : errno;
}

bool WriteWholeToFd(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t written = write(fd, text.data() + done, text.size() - done);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    done += static_cast<size_t>(written);
  }
  return true;
}

void SyncDirectory(const std::string& directory) {
  const int fd = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  if (fsync(fd) != 0) NV_TRACE_CLEANUP(StatusCode::IoError);
  close(fd);
}

}  // namespace

bool IsSafeActionId(const std::string& actionId) {
  return !actionId.empty() && actionId != "." && actionId != ".." &&
         actionId.size() <= kMaxActionIdBytes && actionId.find('/') == std::string::npos &&
         actionId.find('\0') == std::string::npos;
}

StatusCode MakeTypeDirectory(const std::string& type, std::string& path) {
  path = InstallLib::GetStateDirectory() + type;
  if (mkdir(path.c_str(), 0700) == 0 || errno == EEXIST) {
    struct stat info {};
    if (stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) return StatusCode::Success;
    errno = ENOTDIR;
  }
  const int error = errno;
  NV_LOG(LogError, "Cannot make '%s' state directory %08x", type.c_str(), static_cast<unsigned>(error));
  NV_RETURN_SYSTEM(StatusCode::ExternalFailure, error);
}

StatusCode MakeTransactionDirectory(const std::string& type, const std::string& typeDirectory,
                                    const std::string& actionId, bool withParents,
                                    std::string& path) {
  if (!IsSafeActionId(actionId)) {
    NV_LOG(LogError, "Refusing '%s' action id of %zu bytes that cannot name a directory",
           type.c_str(), actionId.size());
    NV_RETURN_TRACED(StatusCode::InvalidInput);
  }
  path = typeDirectory + "/" + actionId;
  int error = MakeOneDirectory(path, withParents);
  if (error == EEXIST) {
    path += "-1";
    error = MakeOneDirectory(path, withParents);
    if (error == EEXIST) error = 0;
    else if (error == 0) return StatusCode::Success;
    NV_LOG(LogDebug, "Cannot make '%s' %s transaction %s directory %08x", type.c_str(),
           path.c_str(), actionId.c_str(), static_cast<unsigned>(error));
    NV_RETURN_SYSTEM(StatusCode::ExternalFailure, error);
  }
  if (error == 0) return StatusCode::Success;
  NV_LOG(LogDebug, "Cannot make '%s' %s transaction %s directory %08x", type.c_str(), path.c_str(),
         actionId.c_str(), static_cast<unsigned>(error));
  NV_RETURN_SYSTEM(StatusCode::ExternalFailure, error);
}

StatusCode SaveState(const ResponseActionTransaction& transaction) {
  Value::Map map;
  if (const StatusCode status = transaction.ToMap(map); status != StatusCode::Success)
    NV_RETURN_TRACED(status);
  const std::string text = map.ToJson();
  const std::string copy = transaction.directory + "/" + kStateCopy;
  const int fd = open(copy.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) NV_RETURN_SYSTEM(StatusCode::IoError, errno);
  const bool written = WriteWholeToFd(fd, text) && fsync(fd) == 0;
  const int error = errno;
  close(fd);
  if (!written) NV_RETURN_SYSTEM(StatusCode::IoError, error);
  const std::string target = transaction.directory + "/" + kStateFile;
  if (rename(copy.c_str(), target.c_str()) != 0) NV_RETURN_SYSTEM(StatusCode::IoError, errno);
  SyncDirectory(transaction.directory);
  return StatusCode::Success;
}

StatusCode LoadStateFile(const std::string& directory, Value::Map& map, uint64_t limit) {
  const std::string path = directory + "/" + kStateFile;
  const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT ? StatusCode::NotFound : StatusCode::IoError;
  struct stat info {};
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || static_cast<uint64_t>(info.st_size) > limit) {
    close(fd);
    return StatusCode::TooBig;
  }
  std::string text(static_cast<size_t>(info.st_size), '\0');
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t got = read(fd, text.data() + done, text.size() - done);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    done += static_cast<size_t>(got);
  }
  close(fd);
  text.resize(done);
  return map.ParseJson(text, false);
}

void RemoveTransactionDirectory(const std::string& directory) {
  std::error_code error;
  std::filesystem::remove_all(directory, error);
  if (error)
    NV_LOG(LogError, "Transaction %s data not cleaned up %08x", directory.c_str(),
           static_cast<unsigned>(error.value()));
}

StatusCode CreateTransactionFile(const std::string& path, File& file) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) NV_RETURN_SYSTEM(StatusCode::IoError, errno);
  return file.Attach(fd);
}

StatusCode ResumeTypeDirectory(const std::string& type, const TransactionLoader& load) {
  std::string typeDirectory;
  if (const StatusCode made = MakeTypeDirectory(type, typeDirectory); made != StatusCode::Success)
    return made;
  std::vector<std::string> candidates;
  std::error_code error;
  for (std::filesystem::directory_iterator it(typeDirectory, error), end; !error && it != end;
       it.increment(error)) {
    std::error_code typeError;
    if (it->is_directory(typeError) && !it->is_symlink(typeError))
      candidates.push_back(it->path().string());
    else
      NV_LOG(LogDebug, "Unexpected file in '%s' state directory: %s", type.c_str(),
             it->path().filename().c_str());
  }
  std::sort(candidates.begin(), candidates.end());
  for (const std::string& directory : candidates) {
    Value::Map map;
    StatusCode status = LoadStateFile(directory, map);
    if (status == StatusCode::Success) status = load(directory, map);
    if (status != StatusCode::Success) {
      NV_LOG(LogDebug, "Unable to resume '%s' transaction %s", type.c_str(), directory.c_str());
      RemoveTransactionDirectory(directory);
    }
  }
  return StatusCode::Success;
}

}  // namespace ResponseActions
