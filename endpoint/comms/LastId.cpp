#include "LastId.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "Buffer.h"
#include "File.h"
#include "Log.h"
#include "TLogStore.h"
#include "TraceStatus.h"
#include "Value.h"

namespace LastId {

namespace {

std::string PathIn(const std::string& directory) {
  if (!directory.empty() && directory.back() == '/') return directory + kFileName;
  return directory + "/" + kFileName;
}

}  // namespace

StatusCode Write(const std::string& stateDirectory, const std::string& id) {
  const std::string path = PathIn(stateDirectory);
  Value::Map map;
  std::string text;
  StatusCode status = map.SetString("last-document-id", id);
  if (status == StatusCode::Success) status = map.AppendJson(text);
  if (status != StatusCode::Success) NV_RETURN_TRACED(status);
  const std::string temporary = path + ".new";
  unlink(temporary.c_str());
  const int fd =
      open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) NV_RETURN_SYSTEM(StatusCode::FileWriteFailed, errno);
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t wrote = write(fd, text.data() + done, text.size() - done);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) break;
    done += static_cast<size_t>(wrote);
  }
  const bool synced = done == text.size() && fsync(fd) == 0;
  close(fd);
  if (!synced || rename(temporary.c_str(), path.c_str()) != 0) {
    unlink(temporary.c_str());
    NV_LOG(LogError, "Failed to write the last successful id to : %s", path.c_str());
    NV_RETURN_TRACED(StatusCode::FileWriteFailed);
  }
  return StatusCode::Success;
}

StatusCode Read(const std::string& stateDirectory, std::string& id) {
  Buffer content;
  StatusCode status = File::ReadFileRaw(PathIn(stateDirectory), content, kMaxFileSize);
  if (status != StatusCode::Success) NV_RETURN_TRACED(status);
  Value::Map map;
  status = map.ParseJsonBytes(reinterpret_cast<const char*>(content.GetData()), content.GetSize(),
                              false);
  if (status == StatusCode::Success) status = map.GetString("last-document-id", id);
  if (status != StatusCode::Success) NV_RETURN_TRACED(status);
  return StatusCode::Success;
}

StatusCode CheckRecord(const uint8_t*, uint32_t length, const uint8_t* id, int32_t* stop,
                       void* userData) {
  if (length == 0) return StatusCode::Success;
  auto* search = static_cast<Search*>(userData);
  if (!id || !search || !stop) NV_RETURN_TRACED(StatusCode::UnexpectedFailure);
  const size_t size = strnlen(reinterpret_cast<const char*>(id), StoreFormat::kIdSize);
  const std::string recordId(reinterpret_cast<const char*>(id), size);
  bool reached = false;
  if (size != search->lastSentId.size()) {
    NV_LOG(LogTrace, "Mis-sized document id found (%zu != %zu)", size, search->lastSentId.size());
    reached = true;
  } else if (recordId >= search->lastSentId) {
    reached = true;
  }
  if (reached) {
    search->found = true;
    *stop = 1;
  }
  return StatusCode::Success;
}

}  // namespace LastId
